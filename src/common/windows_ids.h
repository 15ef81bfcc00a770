// Texts of the binary identifiers Windows data carries: GUIDs and security identifiers (SIDs).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

using GuidBytes = std::array<uint8_t, 16>;  // wire order: three little-endian fields, then 8 bytes

enum class GuidStyle : uint8_t { Lower, Upper, UpperBraced };

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the first three fields read little-endian.
std::string GuidToText(const GuidBytes& guid, GuidStyle style);

// A binary SID (revision, sub-authority count, 6-byte big-endian authority, 32-bit little-endian
// sub-authorities) as "S-1-5-21-...": the authority in decimal when it fits 32 bits, else "0x" and
// 12 upper-case hexadecimal digits. Only the sub-authorities that `sid` holds are written, whatever
// its count byte says. The empty text when `sid` is shorter than 8 bytes or its revision is not 1.
std::string SidToText(std::string_view sid);

}  // namespace rz
