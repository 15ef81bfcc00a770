// Search filters compiled to BER: compared with ldap3 on ordinary filters, and the client's own
// grammar pinned where it differs.
#include "ldap/protocol/ldap_filter.h"

#include <gtest/gtest.h>

#include "common/text/encoding.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"
#include "ldap/protocol/ldap_filter_text.h"
#include "packages/test_support.h"

namespace rz::ldap {
namespace {

std::string Hex(std::string_view bytes) { return HexLower(bytes); }

// Lower-case hex, so rows compare directly with the lines printed by the Python reference script.
std::string HexFilter(std::string_view text) { return Hex(CompileLdapFilter(text)); }

// Returns the exception text, or "compiled" when none came, so an unexpected success shows as a
// readable mismatch.
std::string FailureText(std::string_view text) {
  try {
    CompileLdapFilter(text);
  } catch (const ELdap& e) {
    return e.what();
  }
  return "compiled";
}

TEST(LdapFilter, SameBytesAsLdap3) {
  const std::vector<std::string> filters = {
      "(cn=Babs Jensen)",
      "(!(cn=Tim Howes))",
      "(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
      "(o=univ*of*mich*)",
      "(cn=*)",
      "(cn=a*)",
      "(cn=*b)",
      "(cn=a*b*c)",
      "(seeAlso=)",
      "(cn:caseExactMatch:=Fred Flintstone)",
      "(cn:=Betty Rubble)",
      "(sn:dn:2.4.6.8.10:=Barney Rubble)",
      "(o:dn:=Ace Industry)",
      "(:1.2.3:=Wilma Flintstone)",
      "(:dn:2.4.6.8.10:=Dino)",
      "(uSNChanged>=1000)",
      "(uSNChanged<=1000)",
      "(cn~=Jensen)",
      "(o=Parens R Us \\28for all your parenthetical needs\\29)",
      "(cn=*\\2A*)",
      "(filename=C:\\5cMyFile)",
      "(bin=\\00\\00\\00\\04)",
      "(sn=Lu\\c4\\8di\\c4\\87)",
      "(userAccountControl:1.2.840.113556.1.4.803:=2)",
      "(&(objectCategory=computer)(|(sAMAccountName=PC1$)(dNSHostName=pc1.corp.lan))(!(cn=x*y)))",
      "(|(&(a=1)(b=2))(&(c=3)(!(d=4))))",
  };
  testing::ScratchDir dir;
  std::string lines;
  for (const std::string& filter : filters) lines += filter + "\n";
  testing::WriteFile(dir / "filters.txt", lines);
  // The script reads the scratch file and prints one hex line per filter in the same order. The
  // loop below pairs them by position, so a missing line leaves an empty reference and fails that
  // filter.
  std::istringstream expected(
      testing::RunPython(testing::ReadFile(RZ_SOURCE_DIR "/tests/cpp/ldap/ldap3_filters.py"), dir / "filters.txt"));
  for (const std::string& filter : filters) {
    std::string reference;
    std::getline(expected, reference);
    // Known difference: pyasn1 writes the dnAttributes TRUE as 01, we write FF (the canonical
    // form); both are BER TRUE.
    if (reference.ends_with("840101")) reference.replace(reference.size() - 2, 2, "ff");
    EXPECT_EQ(HexFilter(filter), reference) << filter;
  }
}

TEST(LdapFilter, OwnGrammar) {
  const std::pair<const char*, const char*> rows[] = {
      {" (cn=x) ", "a3070402636e040178"},
      {"cn=x", "a3070402636e040178"},             // parentheses are optional at the top
      {"(cn=x) trailing", "a3070402636e040178"},  // text after the last ")" is ignored
      {"(&)", "a000"},
      {"(|)", "a100"},
      {"*", "87012a"},
      {"(cn=**)", "a4060402636e3000"},
      {"(cn:DN:=x)", "a90b8102444e8202636e830178"},  // only ":dn" in lower case means dnAttributes
      {"(cn=a\\2Ab)", "a3090402636e0403612a62"},     // an escaped "*" is no wildcard
      {"(cn=a\\,b)", "a3090402636e0403612c62"},
      {"(!(a=1)(b=2))", "a208a306040161040131"},  // text after the negated group is ignored
      {"   ", ""},
  };
  // Whitespace around the filter is trimmed, and a blank filter compiles to no bytes at all.
  for (const auto& [text, hex] : rows) EXPECT_EQ(HexFilter(text), hex) << text;
}

TEST(LdapFilter, FailuresNameTheirLevel) {
  const std::pair<const char*, const char*> rows[] = {
      {" (&) ", " (&) "},   {"&", "&"},       {"(&())", "(&())"}, {"(&(a=1)(b=2) )", "(&(a=1)(b=2) )"},
      {"(&(a=1)(b))", "b"}, {"(cn)", "(cn)"}, {"(=x)", "(=x)"},   {"(:=x)", "(:=x)"},
      {"(<=x)", "(<=x)"},   {"(", "("},       {"()", "()"},       {"(|(a=1)(b=2)", "(|(a=1)(b=2)"},
  };
  // The text after the prefix is the level where parsing stopped: at the top, the whole input,
  // spaces included; inside, just the inner content without parentheses, as "b" for the bad term.
  // A space before a group's closing parenthesis and a missing closing parenthesis both fail,
  // though text after a complete group is ignored.
  for (const auto& [text, level] : rows) EXPECT_EQ(FailureText(text), std::string("Invalid Expression: ") + level);
}

TEST(LdapFilter, HostileInput) {
  // A long value is sent whole, never cut.
  const std::string value(3000, 'v');
  const std::string compiled = CompileLdapFilter("(description=" + value + ")");
  // Finding the value in the output proves all 3000 of its bytes were written in sequence.
  EXPECT_NE(compiled.find(value), std::string::npos);
  // Deep nesting fails cleanly instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "(!";
  // The closing parentheses balance the openings, so only the depth of this input can make it
  // fail.
  EXPECT_THROW(CompileLdapFilter(deep + "(a=1)" + std::string(100000, ')')), ELdap);
}

TEST(LdapFilter, EscapedValueStaysOneValue) {
  for (const std::string& value :
       std::vector<std::string>{"*)(", "x)(objectClass=*", std::string("a\\b\0c", 5), "(*)"}) {
    // The values hold filter syntax, a backslash and a NUL byte. Escaped and compiled, each must
    // come back as the single equality element built by hand below, with its bytes unchanged.
    const std::string filter = "(cn=" + LdapEscapeFilterValue(value) + ")";
    const std::string expected =
        BerElement(0xA3, BerElement(ber::kOctetString, "cn") + BerElement(ber::kOctetString, value));
    EXPECT_EQ(CompileLdapFilter(filter), expected) << filter;
  }
}

TEST(LdapFilter, SearchRequest) {
  // Each hex piece is one field: the limits 0 and 300 become the two INTEGER pieces, and the
  // second argument sets the BOOLEAN piece. In the second call, -1 encodes as the single byte ff
  // and 128 as 0080, the leading zero keeping it from reading as negative. An empty attribute list
  // still sends an empty SEQUENCE, and an empty filter string, unlike a blank one, still gets a
  // filter element with content.
  EXPECT_EQ(Hex(BuildSearchRequest("dc=a", false, "", {"cn", "mail"}, LdapSearchScope::WholeSubtree,
                                   LdapSearchAliases::Always, 0, 300)),
            "632f0404"
            "64633d61"
            "0a0102"
            "0a0103"
            "020100"
            "0202012c"
            "010100"
            "870b6f626a656374436c617373"
            "300a0402636e04046d61696c");
  // A blank filter is the NULL element.
  EXPECT_EQ(
      Hex(BuildSearchRequest("", true, "  ", {}, LdapSearchScope::BaseObject, LdapSearchAliases::NeverDeref, -1, 128)),
      "63160400"
      "0a0100"
      "0a0100"
      "0201ff"
      "02020080"
      "0101ff"
      "0500"
      "3000");
}

TEST(LdapFilter, ObjectFilters) {
  // A computer name gets a trailing $ unless it already ends with one.
  EXPECT_EQ(ObjectFilterText(ObjectFilter::Computers, "PC1", "", "", ""),
            "(&(objectCategory=computer)(sAMAccountName=PC1$))");
  EXPECT_EQ(ObjectFilterText(ObjectFilter::Computers, "PC1$", "", "", ""),
            "(&(objectCategory=computer)(sAMAccountName=PC1$))");
  EXPECT_EQ(ObjectFilterText(ObjectFilter::None, "bob", "", "x1", ""), "(|(sAMAccountName=bob)(userPrincipalName=x1))");
  EXPECT_EQ(ObjectFilterText(ObjectFilter::None, "", "", "", ""), "");
  // Inside the DN, parentheses become \28 and \29, and the backslash before the comma becomes \5C
  // while the comma stays; the extra filter is appended as given.
  EXPECT_EQ(ObjectFilterText(ObjectFilter::Users, "", "CN=a (b)\\,c,DC=x", "", "(mail=*)"),
            "(&(sAMAccountType=805306368)(distinguishedName=CN=a \\28b\\29\\5C,c,DC=x)(mail=*))");
  // LdapValidateName escapes ( ) | = and control bytes such as 0x01 as upper-case hex, keeps _ .
  // @, and rejects *, a backslash, the empty string and a lone 0xFF byte.
  EXPECT_EQ(LdapValidateName("a(b)"), "a\\28b\\29");
  EXPECT_EQ(LdapValidateName("x_1"), "x_1");
  EXPECT_EQ(LdapValidateName("j.doe@corp"), "j.doe@corp");
  EXPECT_EQ(LdapValidateName("a|b=c\x01"), "a\\7Cb\\3Dc\\01");
  for (const char* bad : {"a*", "a\\b", "", "\xFF"}) EXPECT_THROW(LdapValidateName(bad), ELdap) << bad;
  try {
    LdapValidateName("a*");
  } catch (const ELdap& e) {
    EXPECT_STREQ(e.what(), "Invalid input name: a*");
  }
  // A DN is checked but not escaped, so * passes here; the Groups filter below escapes it to \2A
  // when building its term.
  EXPECT_EQ(LdapValidateDistinguishedName("CN=a*b"), "CN=a*b");
  for (const char* bad : {"", "CN=\xFF"}) EXPECT_THROW(LdapValidateDistinguishedName(bad), ELdap) << bad;
  EXPECT_EQ(ObjectFilterText(ObjectFilter::Groups, "", "CN=g*,DC=x", "", ""),
            "(&(objectCategory=group)(distinguishedName=CN=g\\2A,DC=x))");
  // In these rows the negated :804: term carries the bits of the third argument that are not in
  // the second (514 without 512 leaves 2). A :803: term for the second argument follows only when
  // it is nonzero, and 0 with 0 gives nothing.
  EXPECT_EQ(UacFilterText("userAccountControl", 0, 2), "(!(userAccountControl:1.2.840.113556.1.4.804:=2))");
  EXPECT_EQ(UacFilterText("uac", 512, 514), "(!(uac:1.2.840.113556.1.4.804:=2))(uac:1.2.840.113556.1.4.803:=512)");
  EXPECT_EQ(UacFilterText("uac", 0, 0), "");
}

}  // namespace
}  // namespace rz::ldap
