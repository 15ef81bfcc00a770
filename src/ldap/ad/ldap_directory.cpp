// Active Directory records filled from one entry, the well-known containers, and the filters of
// the account listings and membership tests.
#include "ldap/ad/ldap_directory.h"

#include <algorithm>

#include "common/text/ascii.h"
#include "common/text/text_numbers.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_values.h"
#include "ldap/protocol/ldap_filter_text.h"
#include "ldap/results/ldap_result.h"

namespace rz::ldap {
namespace {

// Values of wellKnownObjects look like "B:32:", then a GUID written as 32 hex digits, then ":" and
// a DN, so kGuidDigits must match the 32 in the prefix.
constexpr std::string_view kBinaryPrefix = "B:32:";
constexpr size_t kGuidDigits = 32;

// Gives the first readable value, or an empty string when the entry lacks the attribute, so
// callers cannot tell a missing attribute from an empty value.
std::string First(const LdapResult& entry, std::string_view name) {
  const LdapAttribute* attribute = entry.Find(name);
  return attribute ? attribute->GetReadable(0) : std::string();
}

std::vector<std::string> All(const LdapResult& entry, std::string_view name) {
  const LdapAttribute* attribute = entry.Find(name);
  return attribute ? attribute->GetAllReadable() : std::vector<std::string>();
}

void FillObject(const LdapResult& entry, const LdapExtraAttributes& extra, LdapObjectInfo& object) {
  object.sAMAccountName = First(entry, "sAMAccountName");
  object.distinguishedName = First(entry, "distinguishedName");
  object.canonicalName = object.distinguishedName.empty() ? std::string() : DNToCN(object.distinguishedName, true);
  object.name = First(entry, "name");
  object.CN = First(entry, "cn");
  object.description = First(entry, "description");
  object.objectSid = First(entry, "objectSid");
  object.objectGUID = First(entry, "objectGUID");
  object.whenCreated = LdapToDateTime(First(entry, "whenCreated"));
  object.whenChanged = LdapToDateTime(First(entry, "whenChanged"));
  // Only attributes the entry actually holds are recorded, and each one pushes to both vectors, so
  // customNames and customValues always have the same length and order. Names come first, then the
  // names of the requested types. A name asked for twice appears twice.
  const auto addCustom = [&](std::string_view name) {
    if (const LdapAttribute* attribute = entry.Find(name)) {
      object.customNames.emplace_back(name);
      object.customValues.push_back(attribute->GetReadable(0));
    }
  };
  for (const std::string& name : extra.names) addCustom(name);
  for (const std::string& name : AttributeTypesToNames(extra.types)) addCustom(name);
}

}  // namespace

LdapKnownObjectDNs ParseWellKnownObjects(const std::vector<std::string>& values) {
  std::vector<std::string_view> binary;
  // A value is kept only if it is longer than prefix plus GUID (37 characters), so at least the
  // ":" after the GUID is there. The prefix is compared without regard to ASCII case.
  for (const std::string& value : values)
    if (value.size() > kBinaryPrefix.size() + kGuidDigits &&
        SameTextAscii(std::string_view(value).substr(0, kBinaryPrefix.size()), kBinaryPrefix))
      binary.push_back(value);
  LdapKnownObjectDNs dns;
  const auto objects = KnownObjects();
  // The loop is bounded by both the enum count and the table size, so containers the table does
  // not list keep an empty DN.
  for (size_t known = 0; known < kKnownObjectCount && known < objects.size(); ++known) {
    for (auto it = binary.begin(); it != binary.end(); ++it) {
      if (!SameTextAscii(it->substr(kBinaryPrefix.size(), kGuidDigits), objects[known].guid)) continue;
      // "B:32:", the digits and ":" come before the DN.
      dns[known] = std::string(it->substr(std::min(it->size(), kBinaryPrefix.size() + kGuidDigits + 1)));
      // Erasing before the break keeps the iterator unused after erase. Each value serves at most
      // one container, and for a given GUID the first value in input order wins.
      binary.erase(it);
      break;
    }
  }
  return dns;
}

// For "S-1-5-21-1-2-3-513" this gives 513. With no "-", or a tail ParseInt32 rejects, there is no
// result.
std::optional<int32_t> SidTextRid(std::string_view sidText) {
  const size_t dash = sidText.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ParseInt32(sidText.substr(dash + 1));
}

void FillGroup(const LdapResult& entry, const LdapExtraAttributes& extra, bool withMember, LdapGroup& group) {
  FillObject(entry, extra, group);
  // A group's PrimaryGroupID is its own SID's RID, the number a user's primaryGroupID is matched
  // against. It stays 0 when the SID has no numeric tail.
  if (const auto rid = SidTextRid(group.objectSid)) group.PrimaryGroupID = *rid;
  group.GroupType = FlagsFromText(FlagKind::GroupType, First(entry, "groupType"));
  if (withMember) group.Member = All(entry, "member");
}

void FillUser(const LdapResult& entry, const LdapExtraAttributes& extra, bool withMemberOf, LdapUser& user) {
  FillObject(entry, extra, user);
  user.userPrincipalName = First(entry, "userPrincipalName");
  user.displayName = First(entry, "displayName");
  user.mail = First(entry, "mail");
  user.pwdLastSet = LdapToDateTime(First(entry, "pwdLastSet"));
  user.lastLogon = LdapToDateTime(First(entry, "lastLogon"));
  // Left at 0 when the attribute is missing or not a number.
  if (const auto id = ParseInt32(First(entry, "primaryGroupID"))) user.primaryGroupID = *id;
  if (withMemberOf) user.memberOf = All(entry, "memberOf");
  user.userAccountControl = FlagsFromText(FlagKind::UserAccountControl, First(entry, "userAccountControl"));
}

// For Users with attribute sAMAccountName and match "j*", this gives "(&" + the user class terms +
// the flag terms + "(sAMAccountName=j*)" + customFilter + ")". customFilter is inserted unescaped,
// so it must already be a filter fragment.
std::string AccountListFilter(DirectoryAccounts kind, uint32_t include, uint32_t exclude, std::string_view attribute,
                              std::string_view match, std::string_view customFilter) {
  const bool groups = kind == DirectoryAccounts::Groups;
  std::string terms = UacFilterText(groups ? "groupType" : "userAccountControl", include, exclude);
  if (!match.empty()) terms += "(" + std::string(attribute) + "=" + LdapEscapeMatch(match) + ")";
  return "(&" + std::string(ObjectFilterItems(groups ? ObjectFilter::Groups : ObjectFilter::Users)) + terms +
         std::string(customFilter) + ")";
}

std::optional<std::string> MemberOfFilter(std::string_view userDN, std::string_view customFilter,
                                          const std::vector<std::string>& groupNames,
                                          const std::vector<std::string>& groupDNs, bool nested) {
  if (!LdapIsValidDistinguishedName(userDN)) return std::nullopt;
  std::string terms;
  int count = 0;
  // Empty names and DNs are skipped rather than refused, but one that cannot be escaped or
  // validated rejects the whole filter.
  for (const std::string& name : groupNames) {
    if (name.empty()) continue;
    std::string escaped;
    if (!LdapEscapeName(name, escaped)) return std::nullopt;
    terms += "(sAMAccountName=" + escaped + ")";
    ++count;
  }
  for (const std::string& dn : groupDNs) {
    if (dn.empty()) continue;
    if (!LdapIsValidDistinguishedName(dn)) return std::nullopt;
    // A DN may hold "(", ")" and "\": escaped, they stay part of the value.
    terms += "(distinguishedName=" + LdapEscapeFilterValue(dn) + ")";
    ++count;
  }
  // All lists empty, or holding only empty strings, gives no filter, so callers report no
  // membership.
  if (count == 0) return std::nullopt;
  // A single term needs no "|" around it. Two or more are OR-ed, so any listed group matches.
  if (count > 1) terms = "(|" + terms + ")";
  // The nested form uses Active Directory's in-chain matching rule, which follows group-in-group
  // membership to any depth.
  return "(&(objectCategory=group)" + terms + std::string(customFilter) + "(member" +
         (nested ? ":1.2.840.113556.1.4.1941:" : "") + "=" + LdapEscapeFilterValue(userDN) + "))";
}

}  // namespace rz::ldap
