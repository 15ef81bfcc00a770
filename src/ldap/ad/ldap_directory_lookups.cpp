// The Active Directory lookups of the client: containers, the NetBIOS name, account listings,
// one group's or user's record, and membership tests.
#include <algorithm>

#include "common/text/text_numbers.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

// ObjectFilterText, or nothing when a name or DN cannot be put into a filter.
std::optional<std::string> AccountFilter(ObjectFilter kind, std::string_view accountName, std::string_view dn,
                                         std::string_view principalName, std::string_view customFilter) {
  // ObjectFilterText reports unusable input by throwing ELdap. Turning that into no value lets
  // every lookup below fail with false or an empty string instead of throwing.
  try {
    return ObjectFilterText(kind, accountName, dn, principalName, customFilter);
  } catch (const ELdap&) {
    return std::nullopt;
  }
}

// Entries asked for per page by GetAccounts' paged search.
constexpr int32_t kAccountPageSize = 1000;

}  // namespace

// The domain entry is read on first use, while domainSid_ is still unset. Only a non-empty DN is
// turned into canonical form, so an unknown container stays an empty string.
std::string LdapOperations::WellKnownObject(LdapKnownObject object, bool asCN) {
  if (!domainSid_) ReadDomainEntry();
  const std::string& dn = knownObjects_.at(object);
  return asCN && !dn.empty() ? DNToCN(dn, true) : dn;
}

std::string LdapOperations::NetbiosDN() {
  // The name is cached in netbiosName_. A failed lookup leaves it empty, so the next call tries
  // again; without a bound connection nothing is searched.
  if (netbiosName_.empty() && exchange_.EnsureConnected("NetbiosDN") && exchange_.Bound()) {
    // The NetBIOS name sits on the crossRef under CN=Partitions of the configuration naming
    // context whose nCName is the default naming context.
    const std::string filter = "(&(nETBIOSName=*)(nCName=" + LdapEscapeFilterValue(DefaultDN()) + "))";
    const auto attribute = SearchObjectAttribute("CN=Partitions," + ConfigDN(), filter, "nETBIOSName",
                                                 LdapSearchScope::WholeSubtree);
    if (attribute) netbiosName_ = attribute->GetReadable(0);
  }
  return netbiosName_;
}

std::vector<std::string> LdapOperations::GetAccounts(DirectoryAccounts kind, uint32_t include, uint32_t exclude,
                                                     std::string_view match, std::string_view customFilter,
                                                     std::string_view baseDN, LdapAttributeType attribute) {
  const std::string name(AttributeTypeOf(attribute).name);
  const std::string filter = AccountListFilter(kind, include, exclude, name, match, customFilter);
  std::vector<std::string> values;
  // Entries without the attribute or with no values are skipped. The callback returns true for
  // every page.
  PagedSearch(DefaultDN(baseDN), false, filter, {name}, kAccountPageSize, [&](LdapResultList& page) {
    const size_t pageStart = values.size();
    for (int i = 0; i < page.Count(); ++i)
      if (const LdapAttribute* value = page.Item(i).Find(name); value && value->Count())
        values.push_back(value->GetReadable(0));
    // Only each page's own slice is sorted, so the result is a run of sorted pages, not one sorted
    // list.
    std::sort(values.begin() + static_cast<ptrdiff_t>(pageStart), values.end());
    return true;
  });
  return values;
}

bool LdapOperations::GetGroupInfo(std::string_view accountName, std::string_view dn, LdapGroup& group,
                                  std::string_view baseDN, bool withMember, const LdapExtraAttributes& extra) {
  // The record is reset first, so every false return leaves a default LdapGroup behind.
  group = LdapGroup();
  if (accountName.empty() && dn.empty()) return false;
  const auto filter = AccountFilter(ObjectFilter::Groups, accountName, dn, {}, {});
  if (!filter) return false;
  // The requested attributes are the record's own, then those of extra.types, then member, then
  // extra.names.
  std::vector<std::string> attributes = {"distinguishedName", "name",     "cn",        "sAMAccountName", "description",
                                         "groupType",         "objectSid", "objectGUID", "whenCreated",   "whenChanged"};
  for (const std::string& name : AttributeTypesToNames(extra.types)) attributes.push_back(name);
  if (withMember) attributes.push_back("member");
  attributes.insert(attributes.end(), extra.names.begin(), extra.names.end());
  OperationScope operation(*this);
  const auto searchGroup = [&] {
    // Exactly one match is required. No match or an ambiguous one reads as failure.
    return Search(DefaultDN(baseDN), false, *filter, attributes) && searchResult_->Count() == 1;
  };
  // Without all its members the group is not read.
  if (!(withMember ? SearchWithRanges(searchGroup) : searchGroup())) return false;
  FillGroup(searchResult_->Item(0), extra, withMember, group);
  return true;
}

bool LdapOperations::GetUserInfo(std::string_view accountName, std::string_view dn, std::string_view principalName,
                                 LdapUser& user, std::string_view baseDN, bool withMemberOf,
                                 const LdapExtraAttributes& extra) {
  // The user can be found by account name, DN or principal name; at least one must be given. The
  // record is reset first, so a failure leaves defaults.
  user = LdapUser();
  if (accountName.empty() && dn.empty() && principalName.empty()) return false;
  const auto filter = AccountFilter(ObjectFilter::Users, accountName, dn, principalName, {});
  if (!filter) return false;
  std::vector<std::string> attributes = {
      "distinguishedName", "name",      "cn",        "displayName", "userPrincipalName", "userAccountControl",
      "sAMAccountName",    "description", "mail",    "primaryGroupID", "objectSid",      "objectGUID",
      "lastLogon",         "pwdLastSet", "whenCreated", "whenChanged"};
  for (const std::string& name : AttributeTypesToNames(extra.types)) attributes.push_back(name);
  if (withMemberOf) attributes.push_back("memberOf");
  attributes.insert(attributes.end(), extra.names.begin(), extra.names.end());
  // Unlike GetGroupInfo, no ranged retrieval is done, so memberOf holds whatever the single search
  // returned.
  if (!Search(DefaultDN(baseDN), false, *filter, attributes) || searchResult_->Count() != 1) return false;
  FillUser(searchResult_->Item(0), extra, withMemberOf, user);
  return true;
}

// Returns an empty DN when the name is empty or unusable, or when the search fails or does not
// find exactly one group.
std::string LdapOperations::GetGroupDN(std::string_view accountName, std::string_view baseDN,
                                       std::string_view customFilter) {
  if (accountName.empty()) return {};
  const auto filter = AccountFilter(ObjectFilter::Groups, accountName, {}, {}, customFilter);
  if (!filter || !SearchAttrs({"distinguishedName"}, *filter, baseDN) || searchResult_->Count() != 1) return {};
  return searchResult_->Item(0).Get(atDistinguishedName);
}

// On any false return id and *foundName are left as they were. The sAMAccountName is fetched only
// when the caller asks for the name.
bool LdapOperations::GetGroupPrimaryID(std::string_view accountName, std::string_view dn, int32_t& id,
                                       std::string_view baseDN, std::string_view customFilter, std::string* foundName) {
  if (accountName.empty() && dn.empty()) return false;
  const auto filter = AccountFilter(ObjectFilter::Groups, accountName, dn, {}, customFilter);
  std::vector<std::string> attributes = {"objectSid"};
  if (foundName) attributes.emplace_back("sAMAccountName");
  if (!filter || !SearchAttrs(attributes, *filter, baseDN) || searchResult_->Count() != 1) return false;
  const LdapResult& entry = searchResult_->Item(0);
  const LdapAttribute* sid = entry.Find("objectSid");
  // A missing objectSid becomes an empty text, which has no RID and so fails.
  const auto rid = SidTextRid(sid ? sid->GetReadable(0) : std::string());
  if (!rid) return false;
  id = *rid;
  if (foundName) *foundName = entry.Get(atSamAccountName);
  return true;
}

// kind selects the object class to search, so callers can look beyond plain users. The user is
// found by account name or principal name.
std::string LdapOperations::GetUserDN(std::string_view accountName, std::string_view principalName,
                                      std::string_view baseDN, std::string_view customFilter, int32_t* primaryGroupID,
                                      std::string* sidText, ObjectFilter kind) {
  if (accountName.empty() && principalName.empty()) return {};
  const auto filter = AccountFilter(kind, accountName, {}, principalName, customFilter);
  if (!filter || !SearchAttrs({"distinguishedName", "primaryGroupID", "objectSid"}, *filter, baseDN) ||
      searchResult_->Count() != 1)
    return {};
  const LdapResult& entry = searchResult_->Item(0);
  // *primaryGroupID is only written when the attribute exists and parses; otherwise the caller's
  // value stays.
  if (primaryGroupID) {
    if (const LdapAttribute* group = entry.Find("primaryGroupID"))
      if (const auto id = ParseInt32(group->GetReadable(0))) *primaryGroupID = *id;
  }
  if (sidText) {
    const LdapAttribute* sid = entry.Find("objectSid");
    *sidText = sid ? sid->GetReadable(0) : std::string();
  }
  return entry.Get(atDistinguishedName);
}

bool LdapOperations::GetIsMemberOfGroups(std::string_view userDN, std::string_view customFilter,
                                         const std::vector<std::string>& groupNames,
                                         const std::vector<std::string>& groupDNs, bool nested,
                                         std::string_view baseDN, std::vector<std::string>* groups) {
  const auto filter = MemberOfFilter(userDN, customFilter, groupNames, groupDNs, nested);
  // No matching group counts as not a member. In that case *groups is left untouched.
  if (!filter || !SearchAttrs({"sAMAccountName"}, *filter, baseDN) || searchResult_->Count() == 0) return false;
  if (groups) {
    groups->clear();
    for (int i = 0; i < searchResult_->Count(); ++i) groups->push_back(searchResult_->Item(i).Get(atSamAccountName));
    // The found names are sorted, so their order does not depend on the server.
    std::sort(groups->begin(), groups->end());
  }
  return true;
}

bool LdapOperations::GetIsMemberOf(std::string_view userDN, std::string_view customFilter, std::string_view groupName,
                                   std::string_view groupDN, bool nested, std::string_view baseDN,
                                   std::vector<std::string>* groups) {
  // An empty name or DN is skipped by MemberOfFilter, so with both empty the answer is false.
  return GetIsMemberOfGroups(userDN, customFilter, {std::string(groupName)}, {std::string(groupDN)}, nested, baseDN,
                             groups);
}

}  // namespace rz::ldap
