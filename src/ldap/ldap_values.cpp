// Values and request elements built outside the message layer.
#include "ldap/ldap_values.h"

#include "common/dates/dates.h"
#include "common/text/utf16.h"
#include "ldap/ber/ber_writer.h"

namespace rz::ldap {

// For valid UTF-8, each input byte yields at most two UTF-16LE bytes, so twice the length plus
// four bytes for the two quotes covers the whole value; "ab" gives 8 bytes.
SecretText LdapUnicodePwd(std::string_view password) {
  SecretText value;
  std::string& bytes = value.mutable_str();
  bytes.reserve(2 * password.size() + 4);  // no reallocation leaves a copy of the password behind
  AppendUtf16LeFromUtf8("\"", bytes);
  AppendUtf16LeFromUtf8(password, bytes);
  AppendUtf16LeFromUtf8("\"", bytes);
  return value;
}

DateTimeValue LdapToDateTime(std::string_view text) {
  // The fixed text is not a date, so it is checked before parsing and maps to 0.
  if (text == "Never expires") return 0;
  return IsoStrToDateTime(text, true);
}

std::string ModifyOpEncode(LdapModifyOp operation, std::string_view partialAttribute) {
  std::string content = BerInteger(ber::kEnumerated, operation);
  content += partialAttribute;
  return BerElement(ber::kSequence, content);
}

// Wraps exactly one value, PartialAttribute { type, SET { value } }, in the change element.
std::string ModifyOpEncodeValue(LdapModifyOp operation, std::string_view attribute, std::string_view value) {
  std::string content = BerElement(ber::kOctetString, attribute);
  AppendBer(content, ber::kSet, BerElement(ber::kOctetString, value));
  return ModifyOpEncode(operation, BerElement(ber::kSequence, content));
}

}  // namespace rz::ldap
