// The integer constants of pyldap: one per value of the client's enumerations and set types.
#include "pyldap/pyldap_constants.h"

#include <span>

#include "host/errors.h"
#include "ldap/attribute_flags.h"
#include "ldap/ldap_errors.h"

namespace rz::pyldap {
namespace {

// Enumerations whose names the client holds nowhere else.
constexpr std::string_view kStorageKinds[] = {"atsAny",
                                              "atsRawUtf8",
                                              "atsInteger",
                                              "atsIntegerUserAccountControl",
                                              "atsIntegerSystemFlags",
                                              "atsIntegerGroupType",
                                              "atsIntegerAccountType",
                                              "atsIntegerMsdsSupportedEncryptionTypes",
                                              "atsFileTime",
                                              "atsTextTime",
                                              "atsSid",
                                              "atsGuid",
                                              "atsSecurityDescriptor",
                                              "atsUnicodePwd"};
// The position in each table becomes the constant's value. Here lmoAdd is 0, lmoDelete 1 and
// lmoReplace 2. Inserting or reordering entries renumbers every later name in the same table.
constexpr std::string_view kModifyOps[] = {"lmoAdd", "lmoDelete", "lmoReplace"};
// The three scopes take the values 0, 1 and 2 in the order they are listed.
constexpr std::string_view kSearchScopes[] = {"lssBaseObject", "lssSingleLevel", "lssWholeSubtree"};
// There are four entries, so lsaNeverDeref is 0 and lsaAlways is 3.
constexpr std::string_view kSearchAliases[] = {"lsaNeverDeref", "lsaInSearching", "lsaFindingBaseObj", "lsaAlways"};
// This is the longest hand-kept table. atUndefined is 0, and each later name is its position in
// the list.
constexpr std::string_view kAttributeTypes[] = {"atUndefined",
                                                "atDistinguishedName",
                                                "atObjectClass",
                                                "atObjectCategory",
                                                "atAlias",
                                                "atName",
                                                "atCommonName",
                                                "atSurName",
                                                "atGivenName",
                                                "atDisplayName",
                                                "atUserPrincipalName",
                                                "atUserAccountControl",
                                                "atMsdsSupportedEncryptionTypes",
                                                "atSystemFlags",
                                                "atSamAccountName",
                                                "atSamAccountType",
                                                "atAdminCount",
                                                "atDescription",
                                                "atGenerationQualifier",
                                                "atInitials",
                                                "atOrganizationName",
                                                "atOrganizationUnitName",
                                                "atMail",
                                                "atMemberOf",
                                                "atCountryName",
                                                "atLocalityName",
                                                "atStateName",
                                                "atStreetAddress",
                                                "atTelephoneNumber",
                                                "atTitle",
                                                "atSerialNumber",
                                                "atMember",
                                                "atOwner",
                                                "atGroupType",
                                                "atPrimaryGroupID",
                                                "atNTSecurityDescriptor",
                                                "atObjectSid",
                                                "atObjectGuid",
                                                "atLogonCount",
                                                "atBadPwdCount",
                                                "atDnsHostName",
                                                "atAccountExpires",
                                                "atBadPasswordTime",
                                                "atLastLogon",
                                                "atLastLogonTimestamp",
                                                "atLastLogoff",
                                                "atLockoutTime",
                                                "atPwdLastSet",
                                                "atMcsAdmPwdExpirationTime",
                                                "atWhenCreated",
                                                "atWhenChanged",
                                                "atOperatingSystem",
                                                "atOperatingSystemVersion",
                                                "atServicePrincipalName",
                                                "atUnicodePwd",
                                                "atAccountNameHistory",
                                                "atTokenGroups"};
// The values run from 0 for aoAlways to 4 for aoNoDuplicateValue.
constexpr std::string_view kAddOptions[] = {"aoAlways", "aoAlwaysFast", "aoReplaceValue", "aoKeepExisting",
                                            "aoNoDuplicateValue"};
// ofNone comes first and so has the value 0.
constexpr std::string_view kObjectFilters[] = {"ofNone",
                                               "ofAll",
                                               "ofUsers",
                                               "ofGroups",
                                               "ofContacts",
                                               "ofComputers",
                                               "ofOrganizationalUnits",
                                               "ofContainers",
                                               "ofBuiltInContainers",
                                               "ofDomain",
                                               "ofTrustedDomain",
                                               "ofGroupPolicies",
                                               "ofServiceConnectionPoints",
                                               "ofExpirableUsers"};
// lccNoDiscovery through lccTlsFirst take the values 0 to 3.
constexpr std::string_view kClientConnect[] = {"lccNoDiscovery", "lccCldap", "lccClosest", "lccTlsFirst"};
// These are set-type elements, so each value is the element's index and not a bit mask. For
// example, roSortByName is 1, not 2.
constexpr std::string_view kResultOptions[] = {
    "roTypesOnly",           "roSortByName",       "roAutoRange",
    "roNoDCAtRoot",          "roObjectNameAtRoot", "roObjectNameWithoutDCAtRoot",
    "roCanonicalNameAtRoot", "roCommonNameAtRoot", "roNoObjectName",
    "roWithCanonicalName",   "roAllValuesAsArray", "roKnownValuesAsArray",
    "roNoSddlDomainRid",     "roSddlKnownUuid",    "roRawValues",
    "roRawBoolean",          "roRawUac",           "roRawFlags",
    "roRawGroupType",        "roRawAccountType",   "roRawEncryptionTypes"};
// This is the last group added. Its four names take 0 to 3, like every other group, because
// numbering restarts for each table.
constexpr std::string_view kSearchSDFlags[] = {"lsfOwnerSecurityInformation", "lsfGroupSecurityInformation",
                                               "lsfDaclSecurityInformation", "lsfSaclSecurityInformation"};

// This appends one constant per item and numbers it by its index within this span alone. Every
// group therefore starts again at 0, whatever is already in the output. An empty span adds
// nothing.
template <class Item, class Name>
void AddNamesOf(std::vector<LdapConstant>& out, std::span<const Item> items, Name name) {
  // The index becomes an int value and the name comes from the supplied accessor. Items are
  // visited in span order, so output order follows table order.
  for (size_t i = 0; i < items.size(); ++i) out.push_back({name(items[i]), static_cast<int>(i)});
}

// This is for plain name tables, where the item already is the name.
void AddNames(std::vector<LdapConstant>& out, std::span<const std::string_view> names) {
  AddNamesOf(out, names, [](std::string_view name) { return name; });
}

}  // namespace

std::vector<LdapConstant> LdapEnumConstants() {
  // The 269 is only a capacity hint for the vector. If the real total differs, the vector just
  // grows or has spare room; the constants themselves are unchanged.
  std::vector<LdapConstant> constants;
  constants.reserve(269);
  // The flag tables hold FlagValue records, so only their name field is taken. The value is still
  // the record's position in its kind's table, not its bit.
  const auto flagName = [](const ldap::FlagValue& value) { return value.name; };
  // Groups are added in this fixed order, which is also the order the vector and the module
  // attributes follow. Moving a call reorders the vector but does not change any value.
  AddNamesOf(constants, ldap::KnownObjects(), [](const ldap::KnownObject& known) { return known.name; });
  AddNamesOf(constants, ldap::FlagValues(ldap::FlagKind::UserAccountControl), flagName);
  AddNamesOf(constants, ldap::FlagValues(ldap::FlagKind::GroupType), flagName);
  AddNames(constants, kStorageKinds);
  AddNames(constants, kModifyOps);
  AddNames(constants, kSearchScopes);
  AddNames(constants, kSearchAliases);
  // The error names come from the LDAP error module rather than a local table. They are numbered 0
  // upward like the others.
  AddNames(constants, ldap::LdapErrorNames());
  AddNames(constants, kAttributeTypes);
  // SamAccountType and SystemFlag values come from the same flag tables used for
  // userAccountControl and groupType, each numbered within its own kind.
  AddNamesOf(constants, ldap::FlagValues(ldap::FlagKind::SamAccountType), flagName);
  AddNamesOf(constants, ldap::FlagValues(ldap::FlagKind::SystemFlag), flagName);
  AddNames(constants, kAddOptions);
  AddNames(constants, kObjectFilters);
  AddNames(constants, kClientConnect);
  AddNames(constants, kResultOptions);
  AddNames(constants, kSearchSDFlags);
  return constants;
}

// This builds the full list and sets one integer attribute per entry on the module being
// assembled.
void AddLdapEnumConstants(py::ModuleBuilder& module) {
  for (const LdapConstant& constant : LdapEnumConstants()) {
    // PyLong_FromLong returns a new reference, so it is stolen into PyRef, which releases it once
    // the attribute holds its own.
    py::PyRef value = py::PyRef::Steal(py::Checked(PyLong_FromLong(constant.value)));
    // The name is copied into a std::string because a string_view need not be null-terminated, and
    // SetAttribute needs a C string.
    module.SetAttribute(std::string(constant.name).c_str(), value.get());
  }
}

}  // namespace rz::pyldap
