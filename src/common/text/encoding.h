// Hexadecimal and Base64 texts of binary data, in the forms certificates and signatures use.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

enum class HexCase : uint8_t { Lower, Upper };

// The hexadecimal digit of the low four bits of `value`.
constexpr char HexDigit(unsigned value, HexCase hexCase) {
  return (hexCase == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}
// `byte` as two hexadecimal digits appended to `out`: the escapes (%XX, \XX) and the dashed forms
// of GUIDs, written a byte at a time between other characters.
inline void AppendHexByte(std::string& out, uint8_t byte, HexCase hexCase) {
  out += HexDigit(byte >> 4, hexCase);
  out += HexDigit(byte, hexCase);
}

// `value` as hexadecimal, two digits for each byte of its type with the leading zeros kept: a
// uint16_t gives the four digits of "%04X".
template <std::unsigned_integral T>
void AppendHexNumber(std::string& out, T value, HexCase hexCase) {
  for (int shift = 8 * static_cast<int>(sizeof(T)) - 4; shift >= 0; shift -= 4)
    out += HexDigit(static_cast<unsigned>(value >> shift), hexCase);
}

// Lower-case hexadecimal, two characters a byte.
std::string HexLower(std::string_view data);
// Hexadecimal byte pairs joined by `separator`: by default the upper case and ":" of serial numbers.
std::string HexPairs(std::string_view data, char separator = ':', HexCase hexCase = HexCase::Upper);
// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Raw bytes of a hexadecimal text, either case; nothing when it is not even-length hexadecimal.
std::optional<std::string> HexDecode(std::string_view hex);

// Standard Base64 (RFC 4648 alphabet, "=" fill, no line breaks).
std::string Base64Encode(std::string_view data);
// Decodes standard Base64; blanks and line breaks are skipped. Nothing for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// As Base64Decode, for texts that must be exact: no blank or line break, and a length that is a
// multiple of 4 (the "=" fill present).
std::optional<std::string> Base64DecodeStrict(std::string_view text);
// Decodes Base64 with the URL alphabet ("-" and "_"), "=" fill optional. Nothing for anything else.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace rz
