// GUID and SID texts.
#include "common/windows_ids.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/text/encoding.h"

namespace rz {

namespace {

// The SID text of `sid`'s first `count` sub-authorities (the caller has checked that it holds 8
// bytes and those).
std::string SidText(std::string_view sid, size_t count, HexCase authorityHex) {
  // The authority is the 6 big-endian bytes at offset 2. The sub-authorities are 32-bit
  // little-endian values from offset 8. For example, 01 02 00 00 00 00 00 05 21 00 00 00 20 02 00
  // 00 gives "S-1-5-33-544".
  const uint64_t authority = BigEndianValue(sid.substr(2, 6));
  std::string text = "S-" + std::to_string(static_cast<uint8_t>(sid[0])) + "-";
  // Anything above 32 bits is printed as "0x" and the six raw bytes, 12 hex digits in all.
  if (authority >> 32) {
    text += "0x";
    for (size_t i = 2; i < 8; ++i) AppendHexByte(text, static_cast<uint8_t>(sid[i]), authorityHex);
  } else {
    text += std::to_string(authority);
  }
  for (size_t i = 0; i < count; ++i) text += "-" + std::to_string(*LittleEndianAt<uint32_t>(sid, 8 + 4 * i));
  return text;
}

}  // namespace

bool IsUnsetGuid(const GuidBytes& guid) {
  // True for the all-zero GUID and for the all-0xFF GUID.
  return std::all_of(guid.begin(), guid.end(), [](uint8_t b) { return b == 0; }) ||
         std::all_of(guid.begin(), guid.end(), [](uint8_t b) { return b == 0xFF; });
}

std::optional<GuidBytes> GuidFromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  GuidBytes guid;
  std::copy(bytes.begin(), bytes.end(), guid.begin());
  return guid;
}

std::string GuidToText(const GuidBytes& guid, GuidStyle style, GuidFields fields) {
  // In the little-endian reading the first field's 4 bytes and the next two 2-byte fields are
  // reversed. Bytes 00 11 22 33 44 55 66 77 therefore start "33221100-5544-7766".
  static constexpr int kLittleEndianOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const HexCase hexCase = style == GuidStyle::Lower || style == GuidStyle::LowerBraced ? HexCase::Lower : HexCase::Upper;
  const bool braced = style == GuidStyle::UpperBraced || style == GuidStyle::LowerBraced;
  std::string text;
  // 32 hex digits, 4 dashes and 2 braces.
  text.reserve(38);
  if (braced) text += '{';
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const int at = fields == GuidFields::LittleEndian ? kLittleEndianOrder[i] : i;
    AppendHexByte(text, guid[static_cast<size_t>(at)], hexCase);
  }
  if (braced) text += '}';
  return text;
}

std::optional<std::string> SidToText(std::string_view sid) {
  if (sid.size() < 8) return std::nullopt;
  const size_t count = static_cast<uint8_t>(sid[1]);
  // The size must match the count byte exactly: a count of 2 needs 16 bytes.
  if (sid.size() != 8 + 4 * count) return std::nullopt;
  return SidText(sid, count, HexCase::Lower);
}

std::string LenientSidToText(std::string_view sid) {
  if (sid.size() < 8 || static_cast<uint8_t>(sid[0]) != 1) return std::string();
  // The count is cut to the whole sub-authorities present: 18 bytes with a count byte of 5 gives
  // (18-8)/4 = 2.
  return SidText(sid, std::min<size_t>(static_cast<uint8_t>(sid[1]), (sid.size() - 8) / 4), HexCase::Upper);
}

}  // namespace rz
