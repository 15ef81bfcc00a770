// Distinguished names: splitting, canonical names, normal form and escapes.
#include "ldap/ldap_dn.h"

#include <gtest/gtest.h>

#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// Domain components join with dots into the first part, and the other components follow it in
// reverse order, each after a slash. So a DN without DC starts with a slash, and one with only DC
// has none.
TEST(LdapDn, CanonicalNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"CN=John Smith,OU=Sales,OU=Europe,DC=corp,DC=lan", "corp.lan/Europe/Sales/John Smith"},
      {"OU=Users,DC=a,DC=b", "a.b/Users"},
      {"CN=x", "/x"},
      {"DC=a,DC=b", "a.b"},
      {"cn=a\\2Fb, dc=x.y", "x\\.y/a\\/b"},  // separators inside values stay escaped
      {"", ""},
      {"O=x,DC=a", ""},
  };
  // With the second argument true, an unsupported O= component yields an empty string; with false,
  // the same input throws, as the next line checks.
  for (const auto& [dn, cn] : rows) EXPECT_EQ(DNToCN(dn, true), cn) << dn;
  EXPECT_THROW(DNToCN("O=x,DC=a", false), ELdap);
}

TEST(LdapDn, NormalForm) {
  // Components come out as CN, then OU, then DC, each kind keeping its input order. Names are
  // upper-cased and the space after a comma is dropped.
  EXPECT_EQ(NormalizeDN("dc=a, cn=John.Smith"), "CN=John\\.Smith,DC=a");
  EXPECT_EQ(NormalizeDN("DC=b,OU=o, CN=x\\,y ,dc=c"), "CN=x,y,OU=o,DC=b,DC=c");
  // An unsupported component, or a name without "=", gives an empty string rather than an
  // exception.
  EXPECT_EQ(NormalizeDN("O=x,DC=a"), "");
  EXPECT_EQ(NormalizeDN("CN"), "");
}

TEST(LdapDn, ParseKeepsEscapesAndReportsErrors) {
  NameValueDNs pairs;
  ASSERT_TRUE(ParseDN("CN=a\\,b, DC=c", pairs, false));
  EXPECT_EQ(pairs, (NameValueDNs{{"CN", "a\\,b"}, {"DC", "c"}}));
  ASSERT_TRUE(ParseDN("CN=a+UID=b ,O=x", pairs, false));  // no multi-valued RDNs: one value
  EXPECT_EQ(pairs, (NameValueDNs{{"CN", "a+UID=b"}, {"O", "x"}}));
  // An empty DN returns false even though this call asks for exceptions.
  EXPECT_FALSE(ParseDN("", pairs, false));
  for (const char* bad : {"CN", "=x", "CN=", "CN=a, =b", " "}) {
    // With the last argument true, a bad DN returns false; with false, the same input throws, as
    // below. Either way the pairs from the previous successful parse are cleared.
    EXPECT_FALSE(ParseDN(bad, pairs, true)) << bad;
    EXPECT_TRUE(pairs.empty());
  }
  try {
    ParseDN("CN", pairs, false);
    FAIL();
  } catch (const ELdap& e) {
    EXPECT_STREQ(e.what(), "ParseDN(CN): invalid Distinguished Name");
  }
  DNComponents parts;
  try {
    ParseDNComponents("CN=a,O=x", parts, false, false);
    FAIL();
  } catch (const ELdap& e) {
    EXPECT_STREQ(e.what(), "ParseDN(CN=a,O=x): unexpected O= field");
  }
  EXPECT_TRUE(parts.cn.empty());  // a failed parse leaves nothing behind
}

TEST(LdapDn, Unescape) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "plain"},
      {"a\\2cb\\2C", "a,b,"},
      {"\\e2\\82\\ac", "\xE2\x82\xAC"},
      {"a\\,b", "a,b"},
      {"a\\\\b", "a\\b"},
      {"a\\\r\n\r\nb", "ab"},
      {"end\\", "end"},
      {"\\2", "2"},
      {"\\zz", "zz"},
      {"\\00x", std::string("\0x", 2)},
  };
  // A backslash before two hex digits of either case gives that byte, zero included. Before
  // anything else, the backslash is dropped and the character kept; a backslash followed by CR LF
  // pairs vanishes with them.
  for (const auto& [in, out] : rows) EXPECT_EQ(LdapUnescape(in), out) << in;
}

}  // namespace
}  // namespace rz::ldap
