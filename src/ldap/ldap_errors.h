// The result codes of the LDAP client (TLdapError values, in their declared order) and their texts.
#pragma once

#include <span>
#include <string_view>

namespace rz::ldap {

// The declared names ("leUnknown", "leSuccess", ...), ordinal order.
std::span<const std::string_view> LdapErrorNames();
// The text of one value: its name without the "le" prefix ("InvalidCredentials"), except
// "e-syncRefreshRequired"; empty for an ordinal outside the enumeration.
std::string_view LdapErrorText(int ordinal);

}  // namespace rz::ldap
