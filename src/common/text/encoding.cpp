// Hexadecimal and Base64 encoders and the strict Base64 decoder.
#include "common/text/encoding.h"

#include <array>
#include <cstdint>

namespace rz {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds the reverse of kBase64 at compile time: every byte maps to -1 except the 64 alphabet
// characters, which map to their index. "=" and blanks also stay -1, so Base64Decode must handle
// them before looking a byte up.
constexpr std::array<int8_t, 256> Base64Values() {
  std::array<int8_t, 256> values{};
  for (auto& value : values) value = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64[i])] = static_cast<int8_t>(i);
  return values;
}
constexpr auto kBase64Values = Base64Values();

}  // namespace

// Each byte becomes its high four bits, then its low four bits; HexDigit masks to four bits
// itself, so 0x3F gives "3f".
std::string HexLower(std::string_view data) {
  std::string text(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto byte = static_cast<uint8_t>(data[i]);
    text[2 * i] = HexDigit(byte >> 4, HexCase::Lower);
    text[2 * i + 1] = HexDigit(byte, HexCase::Lower);
  }
  return text;
}

// The separator goes before every byte but the first, so three bytes give "AB:CD:EF" and empty
// data gives "".
std::string HexPairs(std::string_view data, char separator, HexCase hexCase) {
  std::string text;
  text.reserve(data.size() * 3);
  for (char c : data) {
    auto byte = static_cast<uint8_t>(c);
    if (!text.empty()) text += separator;
    AppendHexByte(text, byte, hexCase);
  }
  return text;
}

// Odd lengths are rejected before the loop, so hex[i + 1] is always in range; "4a" gives 4 * 16 +
// 10 = 74.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigitValue(hex[i]), low = HexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string Base64Encode(std::string_view data) {
  std::string text;
  text.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes is packed into 24 bits and read out as four six-bit indexes,
  // from the top.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    text += kBase64[v >> 18];
    text += kBase64[(v >> 12) & 63];
    text += kBase64[(v >> 6) & 63];
    text += kBase64[v & 63];
  }
  // One or two bytes remain. A single byte 0x4D gives v = 0x4D0000, and the indexes 19 and 16 give
  // "TQ==".
  if (size_t rest = data.size() - i) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    text += kBase64[v >> 18];
    text += kBase64[(v >> 12) & 63];
    text += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// bits collects six bits per character, and every fourth character emits three bytes. "=" only
// counts toward fill, and any alphabet character after a fill is rejected.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string data;
  data.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0, fill = 0;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') {
      ++fill;
      continue;
    }
    int8_t value = kBase64Values[static_cast<uint8_t>(c)];
    if (value < 0 || fill) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      data += static_cast<char>(bits >> 16);
      data += static_cast<char>(bits >> 8);
      data += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // A single leftover character holds six bits, not a byte. When "=" is present, the leftover
  // characters and the fill must complete a group of four: "TQ==" has count 2 and fill 2. Without
  // a fill, a leftover of 2 or 3 characters is accepted.
  if (count == 1 || fill > 2 || (fill && (count + fill) % 4 != 0)) return std::nullopt;
  // Two characters give 12 bits; the top eight are the byte, so "TQ" gives 1232 >> 4 = 77. The low
  // bits are dropped unchecked.
  if (count == 2) data += static_cast<char>(bits >> 4);
  if (count == 3) {
    data += static_cast<char>(bits >> 10);
    data += static_cast<char>(bits >> 2);
  }
  return data;
}

// Only the length and the blanks are checked here; the alphabet and where the fill sits are left
// to Base64Decode.
std::optional<std::string> Base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0 || text.find_first_of(" \r\n\t") != std::string_view::npos) return std::nullopt;
  return Base64Decode(text);
}

// The standard "+" and "/" are refused, so texts that mix the two alphabets fail. Padding to a
// multiple of four and then decoding strictly means blanks are rejected, and a length of 4k+1
// fails with three "=".
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;
  }
  while (standard.size() % 4) standard += '=';
  return Base64DecodeStrict(standard);
}

}  // namespace rz
