// The Active Directory lookups against a scripted connection: well-known containers, account
// listings in pages, group and user records, and the membership filters.
#include <gtest/gtest.h>

#include "ldap/ad/ldap_directory.h"
#include "ldap/ldap_operations.h"
#include "ldap/protocol/ldap_filter.h"
#include "ldap/scripted_exchange.h"

namespace rz::ldap {
namespace {

// A SID in its byte form: revision 1, identifier authority 5, then the sub-authorities.
std::string SidBytes(const std::vector<uint32_t>& subAuthorities) {
  // Header bytes: revision 1, the sub-authority count, then a six-byte big-endian authority
  // holding 5.
  std::string sid = {1, static_cast<char>(subAuthorities.size()), 0, 0, 0, 0, 0, 5};
  // Each sub-authority is written least significant byte first. For example, 1101 = 0x44D becomes
  // 4D 04 00 00.
  for (uint32_t value : subAuthorities)
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<char>(value >> shift));
  return sid;
}

// Gives one search-result entry (0x64) for each pair, then a final 0x65 with an empty payload. No
// third value is given here, whereas the refused page below passes a code of 50.
std::vector<Answer> Entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<Answer> answers;
  for (const auto& [dn, attributes] : entries) answers.push_back({0x64, EntryPayload(dn, attributes)});
  answers.push_back({0x65, ""});
  return answers;
}

// Looks only at the last request, searching it for the compiled filter's bytes. Each call
// therefore checks the most recent search only.
bool Sent(const ScriptedExchange& server, std::string_view filter) {
  return server.requests.back().find(CompileLdapFilter(filter)) != std::string::npos;
}

TEST(LdapDirectory, WellKnownContainersAndDomainSidOfTheDomainEntry) {
  // As the expectations show, a value lacking the B:32: prefix is skipped, and the B and the GUID
  // match in either case. Once lkoUsers holds a DN, a later value with the same GUID does not
  // replace it.
  const LdapKnownObjectDNs parsed = ParseWellKnownObjects({
      "A9D1CA15768811D1ADED00C04FD8D5CD:CN=NoPrefix,DC=dom",
      "B:32:a9d1ca15768811d1aded00c04fd8d5cd:CN=Users,DC=dom",
      "b:32:AA312825768811D1ADED00C04FD8D5CD:CN=Computers,DC=dom",
      "B:32:A9D1CA15768811D1ADED00C04FD8D5CD:CN=Second,DC=dom",  // lkoUsers is taken already
      "B:32:1EB93889E40C45DF9F0C64D23BBB6237:",
  });
  EXPECT_EQ(parsed[lkoUsers], "CN=Users,DC=dom");
  EXPECT_EQ(parsed[lkoComputers], "CN=Computers,DC=dom");
  EXPECT_EQ(parsed[lkoManagedServiceAccounts], "");
  EXPECT_EQ(parsed[lkoSystems], "");

  struct Case {
    std::string sid;
    bool domain;
  } cases[] = {{SidBytes({21, 1, 2, 3}), true}, {SidBytes({32, 1, 2, 3}), false}, {SidBytes({21, 1}), false}};
  for (const Case& c : cases) {
    ScriptedExchange server;
    // The same domain entry answers every request, both the root DSE search and the domain entry
    // read.
    server.respond = [&](std::string_view, std::string_view) {
      return Entries({{"DC=dom", Attribute("objectSid", {c.sid}) +
                                     Attribute("otherWellKnownObjects",
                                               {"B:32:A9D1CA15768811D1ADED00C04FD8D5CD:CN=Users,DC=dom"})}});
    };
    LdapSearchOptions options;
    LdapOperations directory(server, options);
    EXPECT_EQ(directory.DefaultDN("DC=dom"), "DC=dom");
    // The true flag gives the canonical form, so CN=Users,DC=dom becomes dom/Users.
    EXPECT_EQ(directory.WellKnownObject(lkoUsers, true), "dom/Users");
    EXPECT_EQ(directory.DomainSid(), c.domain ? c.sid : "");
    // WellKnownObject and DomainSid share that one read of the domain entry.
    EXPECT_EQ(server.requests.size(), 2u);  // the root DSE, then the domain entry once
  }
}

TEST(LdapDirectory, AccountListFilters) {
  struct Case {
    DirectoryAccounts kind;
    uint32_t include, exclude;
    std::string attribute, match, custom, filter;
  } cases[] = {
      {DirectoryAccounts::Users, 0, 0, "sAMAccountName", "j*", "", "(&(sAMAccountType=805306368)(sAMAccountName=j*))"},
      {DirectoryAccounts::Users, 512, 2 | 16, "sAMAccountName", "a(b\\", "(x=y)",
       "(&(sAMAccountType=805306368)(!(userAccountControl:1.2.840.113556.1.4.804:=18))"
       "(userAccountControl:1.2.840.113556.1.4.803:=512)(sAMAccountName=a\\28b\\5C)(x=y))"},
      {DirectoryAccounts::Groups, 0x80000000u, 0, "cn", "my_group", "",
       "(&(objectCategory=group)(groupType:1.2.840.113556.1.4.803:=2147483648)(cn=my_group))"},
      {DirectoryAccounts::Groups, 0, 0, "cn", "", "", "(&(objectCategory=group))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AccountListFilter(c.kind, c.include, c.exclude, c.attribute, c.match, c.custom), c.filter) << c.filter;
}

// Empty names and DNs are dropped, and a single remaining term gets no (|…). nested selects the
// chain rule …1941 and otherwise a plain member= term. The result is nullopt for a wildcard name,
// an empty user DN, a DN holding the byte 0xFF, or no term left at all.
TEST(LdapDirectory, MemberOfFilters) {
  struct Case {
    std::string userDN;
    std::vector<std::string> names, dns;
    bool nested;
    std::optional<std::string> filter;
  } cases[] = {
      {"CN=u1,DC=dom", {"g1", ""}, {""}, true,
       "(&(objectCategory=group)(sAMAccountName=g1)(member:1.2.840.113556.1.4.1941:=CN=u1,DC=dom))"},
      {"CN=Smith\\, John (x),DC=dom", {"Domain Users"}, {"CN=g2,DC=dom"}, false,
       "(&(objectCategory=group)(|(sAMAccountName=Domain Users)(distinguishedName=CN=g2,DC=dom))"
       "(member=CN=Smith\\5C, John \\28x\\29,DC=dom))"},
      // "*" is legal in a common name: escaped, it matches itself and is no wildcard.
      {"CN=star*user\\,x,DC=dom", {"g1"}, {"CN=g*(1)\\,\\\\,DC=dom"}, true,
       "(&(objectCategory=group)(|(sAMAccountName=g1)(distinguishedName=CN=g\\2A\\281\\29\\5C,\\5C\\5C,DC=dom))"
       "(member:1.2.840.113556.1.4.1941:=CN=star\\2Auser\\5C,x,DC=dom))"},
      {"CN=u1,DC=dom", {"g*"}, {}, true, std::nullopt},
      {"", {"g1"}, {}, true, std::nullopt},
      {"CN=u1,DC=dom", {}, {"CN=\xFF"}, true, std::nullopt},
      {"CN=u1,DC=dom", {""}, {}, true, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MemberOfFilter(c.userDN, "", c.names, c.dns, c.nested), c.filter);
}

// The 2500 entries come in pages of 1000, and entry i is named u(2499−i). Page one (i 0–999)
// therefore holds u2499…u1500, which is sorted to start at u1500. Entry 7 (u2492) has no account
// name, so 999 names remain and names[998] is u2499. Page two starts at u0500 and page three ends
// at u0499: sorting happens within each page only.
TEST(LdapDirectory, ListsAccountsInSortedPagesOfAThousand) {
  ScriptedExchange server;
  server.respond = [](std::string_view, std::string_view controls) {
    return PagedDirectory(2500, controls, [](int i) {
      char name[16];
      std::snprintf(name, sizeof name, "u%04d", 2499 - i);  // each page arrives in reverse order
      return i == 7 ? Attribute("cn", {"no account name"}) : Attribute("sAMAccountName", {name});
    });
  };
  LdapSearchOptions options;
  LdapOperations directory(server, options);
  const std::vector<std::string> names =
      directory.GetAccounts(DirectoryAccounts::Users, 0, 2, "u*", "", "DC=dom", atSamAccountName);
  ASSERT_EQ(names.size(), 2499u);
  EXPECT_EQ(server.requests.size(), 3u);
  EXPECT_TRUE(Sent(server, "(&(sAMAccountType=805306368)(!(userAccountControl:1.2.840.113556.1.4.804:=2))"
                           "(sAMAccountName=u*))"));
  EXPECT_EQ(names[0], "u1500");
  EXPECT_EQ(names[998], "u2499");
  EXPECT_EQ(names[999], "u0500");  // the second page starts again from its own lowest
  EXPECT_EQ(names[2498], "u0499");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.begin() + 999));
  // The paging state in the shared options is reset after the listing, so a later search on them
  // is not paged.
  EXPECT_EQ(options.pageSize, 0);
  EXPECT_TRUE(options.cookie.empty());

  // A refused page ends the listing with what came before it.
  server.respond = [](std::string_view, std::string_view) { return std::vector<Answer>{{0x65, "", 50}}; };
  EXPECT_TRUE(directory.GetAccounts(DirectoryAccounts::Groups, 0, 0, "", "", "DC=dom", atCommonName).empty());
}

TEST(LdapDirectory, GroupAndUserRecords) {
  ScriptedExchange server;
  LdapSearchOptions options;
  LdapOperations directory(server, options);
  const std::string groupSid = SidBytes({21, 1, 2, 3, 1101});
  const std::string group = Attribute("distinguishedName", {"CN=g1,OU=Groups,DC=dom"}) +
                            Attribute("sAMAccountName", {"g1"}) + Attribute("objectSid", {groupSid}) +
                            Attribute("groupType", {"-2147483646"}) + Attribute("whenCreated", {"20240102030405.0Z"}) +
                            Attribute("info", {"first", "second"}) + Attribute("member", {"CN=a,DC=dom", "CN=b,DC=dom"});

  // Two groups of that name: no record at all.
  server.respond = [&](std::string_view, std::string_view) {
    // Two entries make the name ambiguous. The lookup fails and the record is cleared, so "left
    // over" becomes empty.
    return Entries({{"CN=g1,DC=dom", group}, {"CN=g1,OU=x,DC=dom", group}});
  };
  LdapGroup record;
  record.name = "left over";
  EXPECT_FALSE(directory.GetGroupInfo("g1", "", record, "DC=dom"));
  EXPECT_EQ(record.name, "");
  EXPECT_FALSE(directory.GetGroupInfo("", "", record, "DC=dom"));
  EXPECT_FALSE(directory.GetGroupInfo("g*", "", record, "DC=dom"));
  // GetGroupDN below sends a second request and also returns nothing for the two matches.
  EXPECT_EQ(server.requests.size(), 1u);  // neither an empty nor a wildcard name is asked for
  EXPECT_EQ(directory.GetGroupDN("g1", "DC=dom"), "");

  server.respond = [&](std::string_view, std::string_view) { return Entries({{"CN=g1,OU=Groups,DC=dom", group}}); };
  // Of the two custom names asked, only info is present in the entry. Only info is reported, and
  // only with its first value.
  ASSERT_TRUE(directory.GetGroupInfo("g1", "", record, "DC=dom", true, {{"info", "absent"}, 0}));
  EXPECT_TRUE(Sent(server, "(&(objectCategory=group)(sAMAccountName=g1))"));
  EXPECT_EQ(record.canonicalName, "dom/Groups/g1");
  EXPECT_EQ(record.objectSid, "S-1-5-21-1-2-3-1101");
  // The group id is the SID's last sub-authority, 1101.
  EXPECT_EQ(record.PrimaryGroupID, 1101);
  // "-2147483646" is the signed 32-bit reading of 0x80000002 and gives the same flags.
  EXPECT_EQ(record.GroupType, FlagsFromInteger(FlagKind::GroupType, 0x80000002u));
  EXPECT_GT(record.whenCreated, 0);
  EXPECT_EQ(record.Member, (std::vector<std::string>{"CN=a,DC=dom", "CN=b,DC=dom"}));
  EXPECT_EQ(record.customNames, std::vector<std::string>{"info"});
  EXPECT_EQ(record.customValues, std::vector<std::string>{"first"});
  int32_t id = 0;
  EXPECT_TRUE(directory.GetGroupPrimaryID("", "CN=g1,OU=Groups,DC=dom", id, "DC=dom"));
  EXPECT_EQ(id, 1101);
  EXPECT_EQ(directory.GetGroupDN("g1", "DC=dom", "(x=1)"), "CN=g1,OU=Groups,DC=dom");
  EXPECT_TRUE(Sent(server, "(&(objectCategory=group)(sAMAccountName=g1)(x=1))"));

  const std::string user = Attribute("distinguishedName", {"CN=u1,DC=dom"}) +
                           Attribute("userPrincipalName", {"u1@dom"}) + Attribute("primaryGroupID", {"513"}) +
                           Attribute("userAccountControl", {"514"}) + Attribute("pwdLastSet", {"0"}) +
                           Attribute("objectSid", {SidBytes({21, 1, 2, 3, 1200})}) +
                           Attribute("memberOf", {"CN=g2,DC=dom"});
  server.respond = [&](std::string_view, std::string_view) { return Entries({{"CN=u1,DC=dom", user}}); };
  LdapUser account;
  ASSERT_TRUE(directory.GetUserInfo("", "", "u1@dom", account, "DC=dom", true));
  EXPECT_EQ(account.primaryGroupID, 513);
  EXPECT_EQ(account.userAccountControl, FlagsFromInteger(FlagKind::UserAccountControl, 514));
  EXPECT_EQ(account.pwdLastSet, 0);
  EXPECT_EQ(account.memberOf, std::vector<std::string>{"CN=g2,DC=dom"});
  int32_t primary = 0;
  std::string sid;
  // Passing both a name and a principal name sends an OR of the two terms. The pointers receive
  // the primary group and the SID as text.
  EXPECT_EQ(directory.GetUserDN("u1", "u1", "DC=dom", "", &primary, &sid), "CN=u1,DC=dom");
  EXPECT_TRUE(Sent(server, "(&(sAMAccountType=805306368)(|(sAMAccountName=u1)(userPrincipalName=u1)))"));
  EXPECT_EQ(primary, 513);
  EXPECT_EQ(sid, "S-1-5-21-1-2-3-1200");

  // Membership: every matching group's name, sorted; no group, no membership.
  server.respond = [](std::string_view, std::string_view) {
    return Entries({{"CN=g2,DC=dom", Attribute("sAMAccountName", {"g2"})},
                    {"CN=g1,DC=dom", Attribute("sAMAccountName", {"g1"})}});
  };
  std::vector<std::string> groups;
  // The answer lists g2 before g1, but the names come back sorted.
  EXPECT_TRUE(directory.GetIsMemberOfGroups("CN=u1,DC=dom", "", {"g1", "g2"}, {}, true, "DC=dom", &groups));
  EXPECT_EQ(groups, (std::vector<std::string>{"g1", "g2"}));
  server.respond = [](std::string_view, std::string_view) { return Entries({}); };
  // No entries means no membership. With nested false, the filter uses a plain member= term.
  EXPECT_FALSE(directory.GetIsMemberOf("CN=u1,DC=dom", "", "g3", "", false, "DC=dom"));
  EXPECT_TRUE(Sent(server, "(&(objectCategory=group)(sAMAccountName=g3)(member=CN=u1,DC=dom))"));
}

}  // namespace
}  // namespace rz::ldap
