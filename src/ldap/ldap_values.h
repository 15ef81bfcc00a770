// Values and request elements built outside the message layer: the unicodePwd value, dates of
// readable texts, and one change of a ModifyRequest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dates/date_time_value.h"
#include "common/secret_text.h"

namespace rz::ldap {

enum LdapModifyOp : uint8_t { lmoAdd, lmoDelete, lmoReplace };

// The unicodePwd value: the UTF-16LE bytes of the password in double quotes.
SecretText LdapUnicodePwd(std::string_view password);
// A readable date text back to a date-time: "Never expires", or text that does not read, gives 0.
DateTimeValue LdapToDateTime(std::string_view text);
// SEQUENCE { ENUMERATED operation, the PartialAttribute element }.
std::string ModifyOpEncode(LdapModifyOp operation, std::string_view partialAttribute);
std::string ModifyOpEncodeValue(LdapModifyOp operation, std::string_view attribute, std::string_view value);

}  // namespace rz::ldap
