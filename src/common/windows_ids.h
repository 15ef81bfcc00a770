// Texts of the binary identifiers Windows data carries: GUIDs and security identifiers (SIDs).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

using GuidBytes = std::array<uint8_t, 16>;  // three fields of 4, 2 and 2 bytes, then 8 bytes

enum class GuidStyle : uint8_t { Lower, Upper, UpperBraced, LowerBraced };

// How the first three fields are stored: little-endian (Windows' wire order) or big-endian
// (RFC 4122's order, and SMBIOS before 2.6).
enum class GuidFields : uint8_t { LittleEndian, BigEndian };

// Whether every byte is 0, or every byte 0xFF: the "no GUID" of firmware tables and domain-join data.
bool IsUnsetGuid(const GuidBytes& guid);
// The GUID in `bytes` (wire order); nothing unless it holds exactly 16 bytes.
std::optional<GuidBytes> GuidFromBytes(std::string_view bytes);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the first three fields read as `fields` gives.
std::string GuidToText(const GuidBytes& guid, GuidStyle style, GuidFields fields = GuidFields::LittleEndian);

// A binary SID (revision, sub-authority count, 6-byte big-endian authority, 32-bit little-endian
// sub-authorities) as "S-<revision>-<authority>-<sub-authority>...", the authority in decimal when
// it fits 32 bits. The two readings differ in what they accept and in the case of a larger
// authority's "0x" and 12 hexadecimal digits:
// - SidToText, for directory values: any revision, lower-case digits, and nothing unless the bytes
//   hold exactly the sub-authorities the count byte gives;
// - LenientSidToText, for domain-join data: revision 1 only (else, or under 8 bytes, the empty
//   text), upper-case digits, and the sub-authorities the bytes hold whatever the count byte says.
std::optional<std::string> SidToText(std::string_view sid);
std::string LenientSidToText(std::string_view sid);

}  // namespace rz
