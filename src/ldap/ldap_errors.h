// The result codes of the LDAP client (TLdapError values, in their declared order) and their texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rz::ldap {

// The declared names ("leUnknown", "leSuccess", ...), ordinal order.
std::span<const std::string_view> LdapErrorNames();
// The text of one value: its name without the "le" prefix ("InvalidCredentials"), except
// "e-syncRefreshRequired"; empty for an ordinal outside the enumeration.
std::string_view LdapErrorText(int ordinal);

// The ordinal of the value a result code maps to; 0 (leUnknown) for a code the protocol does not
// list.
int LdapErrorFromCode(int code);
// The readable outcome of a result code: the value's name with its first letter in lower case,
// then the code ("invalidCredentials (#49)", "unknown (#9)").
std::string LdapResultCodeText(int code);
// "ERROR_LOGON_FAILURE" for 1326: the names of the Windows errors a directory server reports as
// the sub-code of a refused bind; empty for any other number.
std::string_view WindowsErrorName(uint32_t code);

}  // namespace rz::ldap
