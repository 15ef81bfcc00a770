// GUID and SID texts.
#include "common/windows_ids.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/encoding.h"

namespace rz {

std::string GuidToText(const GuidBytes& guid, GuidStyle style) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  const HexCase hexCase = style == GuidStyle::Lower ? HexCase::Lower : HexCase::Upper;
  std::string text;
  text.reserve(38);
  if (style == GuidStyle::UpperBraced) text += '{';
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    AppendHexByte(text, guid[static_cast<size_t>(kOrder[i])], hexCase);
  }
  if (style == GuidStyle::UpperBraced) text += '}';
  return text;
}

std::string SidToText(std::string_view sid) {
  if (sid.size() < 8 || static_cast<uint8_t>(sid[0]) != 1) return std::string();
  auto byteAt = [&](size_t index) { return static_cast<uint64_t>(static_cast<uint8_t>(sid[index])); };
  std::string text = "S-1-";
  if (byteAt(2) == 0 && byteAt(3) == 0) {
    text += std::to_string(*BigEndianAt<uint32_t>(sid, 4));
  } else {
    text += "0x";
    for (size_t i = 2; i < 8; ++i) AppendHexByte(text, static_cast<uint8_t>(byteAt(i)), HexCase::Upper);
  }
  size_t count = std::min<size_t>(byteAt(1), (sid.size() - 8) / 4);
  for (size_t i = 0; i < count; ++i) {
    size_t at = 8 + 4 * i;
    text += '-';
    text += std::to_string(*LittleEndianAt<uint32_t>(sid, at));
  }
  return text;
}

}  // namespace rz
