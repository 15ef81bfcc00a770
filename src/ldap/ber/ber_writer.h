// Definite-length BER elements (X.690) as the LDAP requests need them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rz::ldap {

namespace ber {
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kEnumerated = 0x0A;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
}  // namespace ber

// Appends the tag and the length of an element whose content follows.
void AppendBerHeader(std::string& out, uint8_t tag, size_t length);
// Appends one element: the tag, the length (short form below 128, else the fewest bytes) and
// the content.
void AppendBer(std::string& out, uint8_t tag, std::string_view content);
std::string BerElement(uint8_t tag, std::string_view content);
// INTEGER or ENUMERATED content: minimal two's complement.
std::string BerInteger(uint8_t tag, int64_t value);
std::string BerBoolean(bool value);

}  // namespace rz::ldap
