// Filter texts built from outside names: name checks, escapes, and the common object filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rz::ldap {

enum class ObjectFilter : uint8_t {
  None,
  All,
  Users,
  Groups,
  Contacts,
  Computers,
  OrganizationalUnits,
  Containers,
  BuiltInContainers,
  Domain,
  TrustedDomain,
  GroupPolicies,
  ServiceConnectionPoints,
  ExpirableUsers
};

// The filter items of one kind of directory object (not wrapped in an and-group).
std::string_view ObjectFilterItems(ObjectFilter filter);

// Not empty, no "*" or "\", valid UTF-8.
bool LdapIsValidName(std::string_view text);
// false for an invalid name; a plain identifier is kept, else control bytes and filter syntax
// characters become "\XX".
bool LdapEscapeName(std::string_view text, std::string& escaped);
std::string LdapValidateName(std::string_view text);
// A match text for a search by value: like LdapEscapeName, but "*" stays a wildcard and an empty or
// invalid text is not refused.
std::string LdapEscapeMatch(std::string_view text);
// A value that stays one attribute value inside a DN: control bytes, the DN syntax characters
// (",+\"\\<>;="), a leading "#" or blank and a trailing blank become "\XX".
std::string LdapEscapeDNValue(std::string_view value);
// Not empty, valid UTF-8.
bool LdapIsValidDistinguishedName(std::string_view text);
std::string LdapValidateDistinguishedName(std::string_view text);
// Any value made safe as one filter assertion value: "*", "(", ")", "\" and NUL become "\XX", so
// that the compiled filter carries exactly these bytes.
std::string LdapEscapeFilterValue(std::string_view value);

std::string ObjectFilterText(ObjectFilter filter, std::string_view accountName, std::string_view distinguishedName,
                             std::string_view userPrincipalName, std::string_view customFilter);
// Bit tests: every bit of `include` set, none of `exclude` set; empty when both masks are 0.
std::string UacFilterText(std::string_view attribute, uint32_t include, uint32_t exclude);

}  // namespace rz::ldap
