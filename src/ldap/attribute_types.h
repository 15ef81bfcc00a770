// The attributes the client knows by name, their storage kinds, and the shared pool of names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz::ldap {

enum LdapAttributeTypeStorage : uint8_t {
  atsAny,
  atsRawUtf8,
  atsInteger,
  atsIntegerUserAccountControl,
  atsIntegerSystemFlags,
  atsIntegerGroupType,
  atsIntegerAccountType,
  atsIntegerMsdsSupportedEncryptionTypes,
  atsFileTime,
  atsTextTime,
  atsSid,
  atsGuid,
  atsSecurityDescriptor,
  atsUnicodePwd
};

enum LdapAttributeType : uint8_t {
  atUndefined,
  atDistinguishedName,
  atObjectClass,
  atObjectCategory,
  atAlias,
  atName,
  atCommonName,
  atSurName,
  atGivenName,
  atDisplayName,
  atUserPrincipalName,
  atUserAccountControl,
  atMsdsSupportedEncryptionTypes,
  atSystemFlags,
  atSamAccountName,
  atSamAccountType,
  atAdminCount,
  atDescription,
  atGenerationQualifier,
  atInitials,
  atOrganizationName,
  atOrganizationUnitName,
  atMail,
  atMemberOf,
  atCountryName,
  atLocalityName,
  atStateName,
  atStreetAddress,
  atTelephoneNumber,
  atTitle,
  atSerialNumber,
  atMember,
  atOwner,
  atGroupType,
  atPrimaryGroupID,
  atNTSecurityDescriptor,
  atObjectSid,
  atObjectGuid,
  atLogonCount,
  atBadPwdCount,
  atDnsHostName,
  atAccountExpires,
  atBadPasswordTime,
  atLastLogon,
  atLastLogonTimestamp,
  atLastLogoff,
  atLockoutTime,
  atPwdLastSet,
  atMcsAdmPwdExpirationTime,
  atWhenCreated,
  atWhenChanged,
  atOperatingSystem,
  atOperatingSystemVersion,
  atServicePrincipalName,
  atUnicodePwd,
  atAccountNameHistory,
  atTokenGroups
};
inline constexpr int kAttributeTypeCount = atTokenGroups + 1;

// A set of attribute types: bit n stands for the type of ordinal n.
using LdapAttributeTypes = uint64_t;
constexpr LdapAttributeTypes TypeBit(LdapAttributeType type) { return LdapAttributeTypes{1} << type; }

struct AttributeTypeInfo {
  std::string_view name;  // empty for atUndefined
  LdapAttributeTypeStorage storage;
};
const AttributeTypeInfo& AttributeTypeOf(LdapAttributeType type);

// One name of the process-wide pool: one instance per name, whatever its case, kept to the end of
// the process so that attributes can hold and compare it by address.
struct PooledName {
  std::string text;  // the case the pool first received
  LdapAttributeType type;
};

// Finds the pooled instance of `name` (ASCII case-insensitive), null when the pool lacks it.
const PooledName* FindPooledName(std::string_view name);
// Finds or adds; `added` tells whether the pool held no such name before. Thread-safe.
const PooledName& InternName(std::string_view name, bool* added = nullptr);
// The pooled instance of a known type's name (null for atUndefined).
const PooledName* PooledTypeName(LdapAttributeType type);

LdapAttributeType AttributeNameType(std::string_view name);
inline LdapAttributeType AttributeTypeFromInterned(const PooledName* name) { return name ? name->type : atUndefined; }
// One name per type of the set, in ordinal order; atUndefined is ignored.
std::vector<std::string> AttributeTypesToNames(LdapAttributeTypes types);

}  // namespace rz::ldap
