// Active Directory accounts as plain records, and the filter texts the directory lookups build.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates/date_time_value.h"
#include "ldap/attribute_flags.h"
#include "ldap/attribute_types.h"

namespace rz::ldap {

class LdapResult;

enum LdapKnownObject : uint8_t {
  lkoComputers,
  lkoDeletedObjects,
  lkoDomainControllers,
  lkoForeignSecurityPrincipals,
  lkoInfrastructure,
  lkoLostAndFound,
  lkoMicrosoftProgramData,
  lkoNtdsQuotas,
  lkoProgramData,
  lkoSystems,
  lkoUsers,
  lkoManagedServiceAccounts
};
inline constexpr size_t kKnownObjectCount = lkoManagedServiceAccounts + 1;
using LdapKnownObjectDNs = std::array<std::string, kKnownObjectCount>;

// The DN of each well-known container, from the "B:32:<guid>:<dn>" values of wellKnownObjects
// and otherWellKnownObjects (in that order); each value serves one container at most.
LdapKnownObjectDNs ParseWellKnownObjects(const std::vector<std::string>& values);

struct LdapObjectInfo {
  std::string sAMAccountName;
  std::string distinguishedName;
  std::string canonicalName;
  std::string name;
  std::string CN;
  std::string description;
  std::string objectSid;  // SID text
  std::string objectGUID;
  DateTimeValue whenCreated = 0;
  DateTimeValue whenChanged = 0;
  std::vector<std::string> customNames;
  std::vector<std::string> customValues;  // first readable value of each custom name
};

struct LdapGroup : LdapObjectInfo {
  int32_t PrimaryGroupID = 0;
  FlagSet GroupType = 0;
  std::vector<std::string> Member;
};

struct LdapUser : LdapObjectInfo {
  std::string userPrincipalName;
  std::string displayName;
  std::string mail;
  DateTimeValue pwdLastSet = 0;
  DateTimeValue lastLogon = 0;
  std::vector<std::string> memberOf;
  FlagSet userAccountControl = 0;
  int32_t primaryGroupID = 0;
};

// The extra attributes a caller asks for besides a record's own.
struct LdapExtraAttributes {
  std::vector<std::string> names;
  LdapAttributeTypes types = 0;
};

void FillGroup(const LdapResult& entry, const LdapExtraAttributes& extra, bool withMember, LdapGroup& group);
void FillUser(const LdapResult& entry, const LdapExtraAttributes& extra, bool withMemberOf, LdapUser& user);

// The relative identifier of a SID text (the number after its last "-"); none when not a number.
std::optional<int32_t> SidTextRid(std::string_view sidText);

enum class DirectoryAccounts : uint8_t { Users, Groups };
// The filter of a user or group listing: the kind, the flag bits to have and to lack, an
// optional match on `attribute` ("*" kept as a wildcard), and the caller's own filter text.
std::string AccountListFilter(DirectoryAccounts kind, uint32_t include, uint32_t exclude, std::string_view attribute,
                              std::string_view match, std::string_view customFilter);

// The groups among the given names or DNs that hold `userDN` as a member (through nested groups
// when `nested`); none when the user DN, a name or a DN is unusable, or no group is given.
std::optional<std::string> MemberOfFilter(std::string_view userDN, std::string_view customFilter,
                                          const std::vector<std::string>& groupNames,
                                          const std::vector<std::string>& groupDNs, bool nested);

}  // namespace rz::ldap
