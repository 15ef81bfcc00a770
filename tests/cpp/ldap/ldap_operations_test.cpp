// Searches, paging, range completion and changes against a scripted connection that answers
// with crafted messages.
#include "ldap/ldap_operations.h"

#include <gtest/gtest.h>

#include <regex>

#include "ldap/ber/ber_reader.h"
#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_values.h"
#include "ldap/protocol/ldap_responses.h"
#include "ldap/scripted_exchange.h"

namespace rz::ldap {
namespace {

// Each case builds a request or control and compares its hex with the expected BER. In the paged
// case, the inner 0x25 = 37 bytes are the 24-byte OID string, 3 bytes of criticality false and the
// 10-byte value. That value wraps the size 0x03e8 = 1000 and an empty cookie. Page size 0 with
// flags 0 makes no controls element at all.
TEST(LdapRequests, ControlsAndOptionalElements) {
  struct Case {
    std::string built;
    std::string hex;
  } cases[] = {
      {SearchControls(0, "", 0), ""},
      // Paged results, non-critical, size 1000 and an empty cookie.
      {SearchControls(1000, "", 0),
       "a0" "27" "30" "25" "0416" + Hex(kPagedResultsOid) + "010100" "0408" "3006" "020203e8" "0400"},
      // Owner, group and DACL: the flags control alone.
      {SearchControls(0, "", 7), "a0" "24" "30" "22" "0416" + Hex(kSdFlagsOid) + "010100" "0405" "3003" "020107"},
      {BuildModifyDNRequest("cn=a", "cn=b", "", true), "6c" "0f" "0404" + Hex("cn=a") + "0404" + Hex("cn=b") + "0101ff"},
      {BuildModifyDNRequest("cn=a", "cn=b", "o=x", false),
       "6c" "14" "0404" + Hex("cn=a") + "0404" + Hex("cn=b") + "010100" "8003" + Hex("o=x")},
      {BuildDeleteRequest("cn=a"), "4a04" + Hex("cn=a")},
      {BuildCompareRequest("cn=a", "sn", "x"), "6e" "0f" "0404" + Hex("cn=a") + "3007" "0402" + Hex("sn") + "0401" + Hex("x")},
      {BuildExtendedRequest("1.2", ""), "7705" "8003" + Hex("1.2")},
      {BuildExtendedRequest("1.2", "v"), "7708" "8003" + Hex("1.2") + "8101" + Hex("v")},
      {PasswordModifyValue("cn=u", "", "n").str(), "3009" "8004" + Hex("cn=u") + "8201" + Hex("n")},
  };
  // Optional parts appear only when given: the new superior (0x80) only if non-empty, the extended
  // value (0x81) likewise. An empty old password leaves only the user (0x80) and new password
  // (0x82).
  for (const Case& c : cases) EXPECT_EQ(Hex(c.built), c.hex);

  // The valueless attribute is left out: the 0x16 = 22 bytes of the list are just the 11-byte cn
  // and sn attributes.
  LdapAttributeList attributes;
  attributes.AddValue("cn", "a");
  attributes.Add("empty");  // no value, not sent
  attributes.AddValue("sn", "b");
  EXPECT_EQ(Hex(BuildAddRequest("cn=a", attributes)),
            "68" "1e" "0404" + Hex("cn=a") + "3016" + Hex(Attribute("cn", {"a"})) + Hex(Attribute("sn", {"b"})));

  // The Active Directory password change: delete the old quoted UTF-16LE value, add the new one.
  const std::string quotedOld("\"\0o\0\"\0", 6), quotedNew("\"\0n\0\"\0", 6);
  // The expected changes put the delete (operation 1) of the old quoted value before the add
  // (operation 0) of the new one.
  const std::string change =
      BerElement(ber::kSequence, BerInteger(ber::kEnumerated, 1) + Attribute("unicodePwd", {quotedOld})) +
      BerElement(ber::kSequence, BerInteger(ber::kEnumerated, 0) + Attribute("unicodePwd", {quotedNew}));
  EXPECT_EQ(UnicodePwdChangeRequest("cn=u", "o", "n").str(),
            BerElement(0x66, OctetString("cn=u") + BerElement(ber::kSequence, change)));
}

TEST(LdapResponses, EntriesReferencesControlsAndExtendedAnswers) {
  LdapResultList results;
  const std::string odd = BerElement(ber::kOctetString, "not an attribute");
  const std::string noSet = BerElement(ber::kSequence, OctetString("bare"));
  // After an empty member come an octet string that is no attribute, a named sequence with no
  // value set, a nameless attribute and cn with a duplicate. The decoder skips the octet string
  // and the nameless one and keeps bare with no values, leaving three.
  ASSERT_TRUE(DecodeSearchEntry(
      EntryPayload("CN=A,DC=x", Attribute("member", {}) + odd + noSet + Attribute("", {"nameless"}) +
                                    Attribute("cn", {"a", "a"})),
      results));
  ASSERT_EQ(results.Count(), 1);
  const LdapResult& entry = results.Item(0);
  EXPECT_EQ(entry.ObjectName(), "CN=A,DC=x");  // as received
  ASSERT_EQ(entry.Attributes().Count(), 3);
  EXPECT_EQ(entry.Find("member")->Count(), 0);
  EXPECT_EQ(entry.Find("bare")->Count(), 0);
  EXPECT_EQ(entry.Find("cn")->Values(), (std::vector<std::string>{"a", "a"}));  // duplicates kept
  // An empty entry payload is refused and adds nothing, so the cut entry below becomes Item(1).
  EXPECT_FALSE(DecodeSearchEntry(BerElement(ber::kSequence, ""), results));
  // A length that runs past the message ends the attribute list, nothing read beyond it.
  std::string cut = EntryPayload("CN=B", Attribute("cn", {"b"}));
  cut.resize(cut.size() - 1);
  // Dropping the last byte makes the attribute list's length run past the end. The entry is still
  // accepted, by name only.
  EXPECT_TRUE(DecodeSearchEntry(cut, results));
  EXPECT_EQ(results.Item(1).Attributes().Count(), 0);

  std::vector<std::string> referrals;
  DecodeSearchReference(OctetString("ldap://a/") + OctetString("ldap://b/"), referrals);
  EXPECT_EQ(referrals, (std::vector<std::string>{"ldap://a/", "ldap://b/"}));

  // The cookie comes from the paged-results control, and elements ahead of the controls, such as
  // the 0xA3 one, are passed over. The result is nullopt with no controls, a paged value that
  // doesn't decode, or cut-short bytes.
  EXPECT_EQ(PagedResultsCookie(PagedControl("c1")), "c1");
  // The criticality flag some servers send before the value is skipped, not taken for it.
  EXPECT_EQ(PagedResultsCookie(PagedControl("c2", true)), "c2");
  EXPECT_EQ(PagedResultsCookie(BerElement(0xA3, OctetString("ldap://r/")) + PagedControl("")), "");
  EXPECT_EQ(PagedResultsCookie(""), std::nullopt);
  const std::string otherFirst =
      BerElement(0xA0, BerElement(ber::kSequence, OctetString("1.2.3")) +
                           BerElement(ber::kSequence, OctetString(kPagedResultsOid) + OctetString("x")));
  EXPECT_EQ(PagedResultsCookie(otherFirst), std::nullopt);
  const std::string control = PagedControl("c3");
  EXPECT_EQ(PagedResultsCookie(control.substr(0, control.size() - 2)), std::nullopt);

  // The name is read under 0x8A and the value under 0x8B, and an unknown 0x99 element is skipped.
  // With no input the value stays unset.
  const LdapExtendedResponse extended =
      DecodeExtendedResponse(BerElement(0x8A, "1.3.6") + BerElement(0x99, "skip") + BerElement(0x8B, "value"));
  EXPECT_EQ(extended.name, "1.3.6");
  EXPECT_EQ(extended.value, "value");
  EXPECT_FALSE(DecodeExtendedResponse("").value.has_value());
}

TEST(LdapOperations, PagesThroughEverySearchUnderNestedPageSizes) {
  ScriptedExchange server;
  server.respond = [](std::string_view, std::string_view controls) { return PagedDirectory(2500, controls); };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  // SearchBegin calls nest: each pushes a page size, and SearchEnd pops back to the previous one
  // (500, then 1000, then 0). A further SearchEnd throws. With 500 innermost, the 2,500 entries
  // come in five pages.
  client.SearchBegin(1000);
  client.SearchBegin(500);
  EXPECT_EQ(options.pageSize, 500);
  int entries = 0, pages = 0;
  do {
    ASSERT_TRUE(client.Search("dc=x", false, "(cn=*)", {"cn"}));
    entries += client.SearchResult().Count();
    ++pages;
    EXPECT_GT(client.SearchResult().sent, 0);
    EXPECT_GT(client.SearchResult().received, 0);
  } while (!options.cookie.empty());
  EXPECT_EQ(entries, 2500);
  EXPECT_EQ(pages, 5);
  // A first entry handed out stays whole when the next search empties the list.
  const std::shared_ptr<LdapResult> first = client.SearchFirst("dc=x", "", {"cn"});
  ASSERT_TRUE(client.Search("dc=x", false, "", {"cn"}) && options.cookie == "1000");
  EXPECT_EQ(first->ObjectName(), "cn=u0");
  EXPECT_EQ(first->Find("cn")->Values(), std::vector<std::string>{"u"});

  client.SearchEnd();
  EXPECT_EQ(options.pageSize, 1000);
  client.SearchEnd();
  EXPECT_EQ(options.pageSize, 0);
  try {
    client.SearchEnd();
    FAIL();
  } catch (const ELdap& error) {
    EXPECT_STREQ(error.what(), "Unexpected TLdapCheckMember.SearchEnd with no SearchBegin");
  }

  // Without paging and flags the request carries no controls; a Done without controls keeps the cookie.
  options.cookie = "kept";
  server.respond = [](std::string_view, std::string_view) { return std::vector<Answer>{{0x65, ""}}; };
  EXPECT_TRUE(client.Search("dc=x", false, "", {}));
  EXPECT_EQ(server.controls.back(), "");
  EXPECT_EQ(options.cookie, "kept");

  // The document of a whole search, paged by 100 at least and stopped past the maximum count.
  server.respond = [](std::string_view, std::string_view controls) { return PagedDirectory(1000, controls); };
  JsonDoc doc;
  // The page size 10 is raised to 100, and the maximum is 150. The search stops after the page
  // that passes 150, so two pages give 200 entries, and the page size is 0 again afterwards.
  EXPECT_TRUE(client.SearchAllDocRaw(doc, "dc=x", "", {"cn"}, OptionBit(roObjectNameAtRoot) | OptionBit(roNoSddlDomainRid),
                                     "*", 150, 10));
  EXPECT_EQ(doc.Count(), 200u);
  EXPECT_EQ(options.pageSize, 0);
}

// A group of `total` members handed out `window` at a time, the way Active Directory does:
// the first answer holds "member" without value and "member;range=0-<window-1>".
std::vector<Answer> RangedGroup(int total, int window, std::string_view request, bool emptyAfterFirst = false) {
  std::smatch match;
  const std::string text(request);
  int from = 0;
  std::string attributes;
  // Follow-up requests name the next window as member;range=N-. The first request doesn't, so its
  // answer also carries the bare member with no values.
  if (std::regex_search(text, match, std::regex("member;range=(\\d+)-"))) {
    from = std::stoi(match[1]);
    // With emptyAfterFirst, each follow-up gets an N-* range with no values, the empty answer that
    // ends completion.
    if (emptyAfterFirst) {
      attributes = Attribute("member;range=" + std::to_string(from) + "-*", {});
      return {{0x64, EntryPayload("CN=G,DC=x", attributes)}, {0x65, ""}};
    }
  } else {
    attributes = Attribute("member", {});
  }
  // The last window carries * instead of its upper bound. For 4000 by 1500 the rounds are 0-1499,
  // 1500-2999 and 3000-*, and the last holds 1,000 values.
  const int to = std::min(total, from + window);
  const std::string high = to == total ? "*" : std::to_string(to - 1);
  attributes += Attribute("member;range=" + std::to_string(from) + "-" + high, Numbered("m", from, to));
  return {{0x64, EntryPayload("CN=G,DC=x", attributes)}, {0x65, ""}};
}

TEST(LdapOperations, RangeCompletionGathersEveryValueAndStopsOnAnEmptyAnswer) {
  ScriptedExchange server;
  server.respond = [](std::string_view request, std::string_view) { return RangedGroup(4000, 1500, request); };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  client.SearchRangeBegin();
  const std::shared_ptr<LdapAttribute> member =
      client.SearchObjectAttribute("CN=G,DC=x", "", "member", LdapSearchScope::BaseObject);
  ASSERT_TRUE(member);
  client.SearchRangeEnd();
  EXPECT_EQ(member->Values(), Numbered("m", 0, 4000));
  const LdapResult& entry = client.SearchResult().Item(0);
  EXPECT_EQ(entry.Attributes().Count(), 1);  // the ranged attribute is gone
  // Each follow-up asks for a full 1500-value window from the next start, even past the total, as
  // in 3000-4499.
  ASSERT_EQ(server.requests.size(), 3u);
  EXPECT_NE(server.requests[1].find("member;range=1500-2999"), std::string::npos);
  EXPECT_NE(server.requests[2].find("member;range=3000-4499"), std::string::npos);
  EXPECT_EQ(options.scope, 2);  // whole subtree again
  // SearchRangeEnd without an open SearchRangeBegin throws, as does a second SearchRangeBegin
  // while one is open.
  EXPECT_THROW(client.SearchRangeEnd(), ELdap);

  // A server that answers the follow-up without values: one more request, then the values so far.
  ScriptedExchange stingy;
  stingy.respond = [](std::string_view request, std::string_view) { return RangedGroup(4000, 1500, request, true); };
  LdapSearchOptions otherOptions;
  LdapOperations other(stingy, otherOptions);
  other.SearchRangeBegin();
  EXPECT_THROW(other.SearchRangeBegin(), ELdap);
  const std::shared_ptr<LdapAttribute> partial =
      other.SearchObjectAttribute("CN=G,DC=x", "", "member", LdapSearchScope::BaseObject);
  other.SearchRangeEnd();
  // The empty follow-up stops completion after the second request, keeping the first window's 1500
  // values.
  EXPECT_EQ(partial->Count(), 1500);
  EXPECT_EQ(stingy.requests.size(), 2u);
}

TEST(LdapOperations, RootDseAndDomainSidAreReadOncePerConnection) {
  const std::string domainSid("\x01\x04\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
                              "\x03\x00\x00\x00", 24);
  std::string sid = domainSid;
  ScriptedExchange server;
  // The responder reads the SearchRequest's base DN. An empty base is the root DSE request, with
  // one naming context and two SASL mechanisms; any other base gets the current sid as objectSid.
  server.respond = [&sid](std::string_view request, std::string_view) -> std::vector<Answer> {
    BerReader reader(request);
    BerReader fields(*reader.Read(0x63));
    const std::string base(*fields.Read(ber::kOctetString));
    if (base.empty())
      return {{0x64, EntryPayload("", Attribute("namingContexts", {"DC=dom"}) +
                                          Attribute("supportedSASLMechanisms", {"GSSAPI", "DIGEST-MD5"}))},
              {0x65, ""}};
    return {{0x64, EntryPayload(base, Attribute("objectSid", {sid}))}, {0x65, ""}};
  };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  // The single naming context stands for both the root and the default one.
  EXPECT_EQ(client.DefaultDN(), "DC=dom");
  EXPECT_EQ(client.RootDN(), "DC=dom");
  // Supports matches SASL mechanism names regardless of case.
  EXPECT_TRUE(client.Supports("digest-md5"));
  EXPECT_FALSE(client.Supports("EXTERNAL"));
  EXPECT_EQ(client.DomainSid(), domainSid);
  EXPECT_EQ(server.requests.size(), 2u);  // each read once
  // A repeated DomainSid is answered from what was read before, with no new request.
  client.DomainSid();
  EXPECT_EQ(server.requests.size(), 2u);

  sid[8] = 32;  // a builtin SID, not a domain's
  // ForgetServerInfo drops both reads, so the next DomainSid fetches the root DSE and the SID
  // again (2 to 4 requests). With this SID it returns empty.
  client.ForgetServerInfo();
  EXPECT_EQ(client.DomainSid(), "");
  EXPECT_EQ(server.requests.size(), 4u);
}

TEST(LdapOperations, ChangesCompareDeleteTreesAndPasswords) {
  ScriptedExchange server;
  std::vector<std::string> deleted;
  // The responder dispatches on the request's first byte. Deletes of ou=t get 66 until two other
  // DNs are deleted, and searches list the tree out of order with ou=t among them. Compares give 6
  // when the request holds yes and 5 otherwise, and extended requests return a made password.
  // Anything else gets the next tag with success.
  server.respond = [&](std::string_view request, std::string_view) -> std::vector<Answer> {
    const uint8_t tag = static_cast<uint8_t>(request[0]);
    if (tag == 0x4A) {
      BerReader reader(request);
      const std::string dn(*reader.Read(0x4A));
      const bool hasChildren = dn == "ou=t" && deleted.size() < 2;
      if (!hasChildren) deleted.push_back(dn);
      return {{0x6B, "", hasChildren ? 66 : 0}};
    }
    if (tag == 0x63)
      return {{0x64, EntryPayload("cn=b,ou=t", "")}, {0x64, EntryPayload("ou=t", "")},
              {0x64, EntryPayload("cn=a,ou=t", "")}, {0x65, ""}};
    if (tag == 0x6E) return {{0x6F, "", request.find("yes") != std::string_view::npos ? 6 : 5}};
    if (tag == 0x77) return {{0x78, BerElement(0x8B, BerElement(ber::kSequence, BerElement(0x80, "made")))}};
    return {{static_cast<uint8_t>(tag + 1), ""}};
  };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  // The recursive delete searches the subtree and deletes the children sorted by name, skipping
  // the base. The base comes last, when the responder lets it through.
  EXPECT_TRUE(client.Delete("ou=t", true));
  // Children in name order, the entry itself (listed as its own child) not among them.
  EXPECT_EQ(deleted, (std::vector<std::string>{"cn=a,ou=t", "cn=b,ou=t", "ou=t"}));
  EXPECT_EQ(options.scope, 2);  // whole subtree again
  deleted.clear();
  // deleted was cleared, so a non-recursive delete meets the refusal and returns false with 66.
  EXPECT_FALSE(client.Delete("ou=t", false));
  EXPECT_EQ(server.ResultCode(), 66);

  EXPECT_TRUE(client.Compare("cn=a", "sn", "yes"));
  EXPECT_FALSE(client.Compare("cn=a", "sn", "no"));
  EXPECT_EQ(server.ResultCode(), 5);

  const size_t before = server.requests.size();
  EXPECT_FALSE(client.Modify("cn=a", {}));
  EXPECT_FALSE(client.Add("cn=a", nullptr));
  EXPECT_EQ(server.requests.size(), before);  // nothing sent

  // An empty new password yields the one from the extended response, a given one comes back as is,
  // and an empty DN yields empty.
  EXPECT_EQ(client.ExtModifyUserPassword("cn=u", "old", "").str(), "made");
  EXPECT_EQ(client.ExtModifyUserPassword("cn=u", "old", "given").str(), "given");
  EXPECT_EQ(client.ExtModifyUserPassword("", "old", "new").str(), "");
  EXPECT_TRUE(client.ModifyUnicodePassword("cn=u", "old", "new"));
  // Without a bound user, or without encryption, the password changes throw ELdap.
  server.boundUser.clear();
  EXPECT_THROW(client.ExtModifyUserPassword("cn=u", "old", "new"), ELdap);
  server.encrypted = false;
  try {
    client.ExtModifyUserPassword("cn=u", "old", "new");
    FAIL();
  } catch (const ELdap& error) {
    EXPECT_STREQ(error.what(), "TLdapCheckMember.ExtModifyUserPassword requires encryption");
  }
  EXPECT_THROW(client.ModifyUnicodePassword("cn=u", "old", "new"), ELdap);
}

// The DN and the attributes of an AddRequest, each attribute as "name=value|value".
std::pair<std::string, std::vector<std::string>> DecodeAdd(std::string_view request) {
  BerReader outer(request);
  BerReader fields(*outer.Read(0x68));
  const std::string dn(*fields.Read(ber::kOctetString));
  BerReader list(*fields.Read(ber::kSequence));
  std::vector<std::string> attributes;
  // Read returns nullopt at the end of a list, which ends each loop. Values are joined with | in
  // the order sent.
  while (const std::optional<std::string_view> item = list.Read(ber::kSequence)) {
    BerReader attribute(*item);
    std::string text = std::string(*attribute.Read(ber::kOctetString)) + "=";
    BerReader values(*attribute.Read(ber::kSet));
    bool first = true;
    while (const std::optional<std::string_view> value = values.Read(ber::kOctetString)) {
      text += (first ? "" : "|") + std::string(*value);
      first = false;
    }
    attributes.push_back(text);
  }
  return {dn, attributes};
}

TEST(LdapOperations, AddComputerNamesTheAccountAndReplacesOneOnlyWhenAsked) {
  ScriptedExchange server;
  std::vector<std::string> filters, deleted;
  std::vector<std::pair<std::string, std::vector<std::string>>> added;
  bool present = false;
  int searchCode = 0, addCode = 0;
  // Empty-base searches get the root DSE with the default naming context. Other searches are
  // logged as hex and answer empty, or with an existing WS01$ while present is set, using
  // searchCode. Deletes log the DN after the two-byte tag and length, and anything else is decoded
  // as an AddRequest.
  server.respond = [&](std::string_view request, std::string_view) -> std::vector<Answer> {
    const uint8_t tag = static_cast<uint8_t>(request[0]);
    if (tag == 0x63) {
      BerReader reader(request);
      BerReader fields(*reader.Read(0x63));
      if (fields.Read(ber::kOctetString)->empty())
        return {{0x64, EntryPayload("", Attribute("defaultNamingContext", {"DC=dom"}))}, {0x65, ""}};
      filters.push_back(Hex(request));
      if (!present) return {{0x65, "", searchCode}};
      return {{0x64, EntryPayload("CN=Old,CN=Computers,DC=dom", Attribute("sAMAccountName", {"WS01$"}))},
              {0x65, "", searchCode}};
    }
    if (tag == 0x4A) {
      deleted.emplace_back(request.substr(2));
      return {{0x6B, ""}};
    }
    added.push_back(DecodeAdd(request));
    return {{0x69, "", addCode}};
  };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  // error starts as stale to show that success clears it.
  std::string error = "stale";
  const FlagSet workstation = FlagSet{1} << uacWorkstationTrusted;

  ASSERT_TRUE(client.AddComputer("CN=Computers,DC=dom", "ws01", error, "S3cret!", false, workstation)) << error;
  EXPECT_EQ(error, "");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].first, "CN=ws01,CN=Computers,DC=dom");
  const std::string quoted = LdapUnicodePwd("S3cret!").str();
  // sAMAccountName is the upper-cased name with $ appended. userAccountControl is the flag set as
  // a number (4096 here), and unicodePwd appears only when a password is given.
  EXPECT_EQ(added[0].second, (std::vector<std::string>{"objectClass=computer", "cn=ws01", "name=ws01",
                                                        "sAMAccountName=WS01$", "userAccountControl=4096",
                                                        "unicodePwd=" + quoted}));
  // The filter holds sAMAccountName equal to the 5-byte WS01$ as an octet string.
  EXPECT_NE(filters.back().find(Hex("sAMAccountName") + "0405" + Hex("WS01$")), std::string::npos);

  // Each syntax gets its own escapes; the stored names are the name itself.
  ASSERT_TRUE(client.AddComputer(" CN=Computers,DC=dom ", "a,b(1)", error, "", false, workstation)) << error;
  EXPECT_EQ(added.back().first, "CN=a\\2Cb(1),CN=Computers,DC=dom");
  EXPECT_EQ(added.back().second, (std::vector<std::string>{"objectClass=computer", "cn=a,b(1)", "name=a,b(1)",
                                                            "sAMAccountName=A,B(1)$", "userAccountControl=4096"}));
  EXPECT_NE(filters.back().find(Hex("A,B(1)$")), std::string::npos);  // compiled filters carry the bytes

  // With an account present, AddComputer refuses unless told to replace it. Replacing deletes the
  // found entry by its DN, then adds.
  present = true;
  EXPECT_FALSE(client.AddComputer("CN=Computers,DC=dom", "ws01", error, "", false, workstation));
  EXPECT_EQ(error, "Computer is already present");
  EXPECT_TRUE(deleted.empty());
  EXPECT_TRUE(client.AddComputer("CN=Computers,DC=dom", "ws01", error, "", true, workstation)) << error;
  EXPECT_EQ(deleted, (std::vector<std::string>{"CN=Old,CN=Computers,DC=dom"}));

  struct Refusal {
    int searchCode, addCode;
    std::string name, password;
    bool encrypted;
    std::string error;
  };
  present = false;
  // A failing search or add reports its stage after the prefix. Names with * or a backslash fail
  // with an empty error and no request, and a password without encryption is refused before even
  // the search.
  for (const Refusal& refusal : std::vector<Refusal>{
           {50, 0, "ws02", "", true, "AddComputer.Search failed: "},
           {0, 68, "ws02", "", true, "AddComputer.Add failed: "},
           {0, 0, "ws*02", "", true, ""},                     // not a name: nothing asked
           {0, 0, "ws\\02", "", true, ""},
           {0, 0, "ws02", "pw", false, "AddComputer.Add failed: a password needs an encrypted connection"}}) {
    searchCode = refusal.searchCode;
    addCode = refusal.addCode;
    server.encrypted = refusal.encrypted;
    const size_t before = server.requests.size();
    EXPECT_FALSE(client.AddComputer("CN=Computers,DC=dom", refusal.name, error, refusal.password, false, 0));
    EXPECT_EQ(error, refusal.error) << refusal.name;
    if (refusal.error.empty() || !refusal.encrypted) {
      EXPECT_EQ(server.requests.size(), before) << refusal.name;
    }
  }
}

}  // namespace
}  // namespace rz::ldap
