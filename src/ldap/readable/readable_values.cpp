// Raw attribute values made readable.
#include "ldap/readable/readable_values.h"

#include <cmath>
#include <cstdio>

#include "common/byte_order.h"
#include "common/dates/date_time_value.h"
#include "common/dates/dates.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/text_numbers.h"
#include "common/text/utf8.h"
#include "common/windows_ids.h"
#include "ldap/readable/security_descriptor.h"

namespace rz::ldap {
namespace {

// A time of exactly 00:00:00 prints as the date alone, so a midnight instant and a date-only
// generalized time look the same.
std::string DateTimeText(const DateTimeParts& parts) {
  char text[32];
  if (parts.hour == 0 && parts.minute == 0 && parts.second == 0)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.year, parts.month, parts.day);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.month, parts.day, parts.hour,
                  parts.minute, parts.second);
  return text;
}

// Parses exactly `count` ASCII digits starting at `at`. It returns false when they run past the
// end or any of them is not a digit. Callers read at most four digits, so `out` stays small.
bool ReadDigits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!IsAsciiDigit(text[i])) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> FileTimeToText(std::string_view decimal) {
  const auto value = ParseInt64(decimal);
  if (!value || *value == 0) return std::nullopt;
  // The cast turns negative values huge, so they too read as never expiring; for example, -1
  // becomes 0xFFFFFFFFFFFFFFFF.
  if (static_cast<uint64_t>(*value) >= 0x7FFFFFFFFFFFFFFFull) return "Never expires";
  // Subtracting the offset moves the file time to the Unix epoch, and dividing by 10000 turns its
  // 100-nanosecond ticks into milliseconds.
  const int64_t unixMs = (*value - 116444736000000000) / 10000;
  // floor drops the sub-second part, rounding toward the earlier second.
  const double seconds = std::floor(static_cast<double>(unixMs) / 1000);
  return DateTimeText(DecodeDateTime(UnixTimeToDateTime(seconds)));
}

std::optional<std::string> GeneralizedTimeToText(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  // The last three characters are dropped without being checked.
  value.remove_suffix(3);  // ".0Z"
  // The compact form, or the dashed one ("YYYY-MM-DD hh:mm:ss").
  const bool dashed = value.size() >= 10 && value[4] == '-';
  // These are the start offsets of year, month, day, hour, minute and second. The compact form
  // packs the digits together, while the dashed form skips one separator after each field.
  const size_t steps[2][6] = {{0, 4, 6, 8, 10, 12}, {0, 5, 8, 11, 14, 17}};
  const size_t* at = steps[dashed];
  DateTimeParts parts;
  const bool date = ReadDigits(value, at[0], 4, parts.year) && ReadDigits(value, at[1], 2, parts.month) &&
                    ReadDigits(value, at[2], 2, parts.day);
  if (!date || !IsValidDate(parts.year, parts.month, parts.day)) return std::nullopt;
  const size_t dateEnd = dashed ? 10 : 8;
  // A value longer than the date must hold all three time fields and end right after the seconds.
  // That means 14 characters compact (12 + 2) or 19 dashed (17 + 2); any length in between fails.
  if (value.size() > dateEnd) {
    if (!ReadDigits(value, at[3], 2, parts.hour) || !ReadDigits(value, at[4], 2, parts.minute) ||
        !ReadDigits(value, at[5], 2, parts.second) || value.size() != at[5] + 2 || parts.hour > 23 ||
        parts.minute > 59 || parts.second > 59)
      return std::nullopt;
  }
  return DateTimeText(parts);
}

std::string TextOrHex(std::string_view value) {
  const size_t zero = value.find('\0');
  // One zero byte is allowed only as the last byte. For example, "abc\0" is kept while "a\0b"
  // becomes hex.
  if ((zero == std::string_view::npos || zero + 1 == value.size()) && IsValidUtf8(value)) return std::string(value);
  return HexLower(value);
}

bool IsDomainSid(std::string_view sid) {
  static constexpr char kAuthority5[] = {0, 0, 0, 0, 0, 5};
  // The checks are: revision 1; a sub-authority count of 4 or 5 that matches the length (24 or 28
  // bytes); authority 5 in bytes 2 to 7; and a first sub-authority of 21, read little-endian at
  // byte 8.
  return sid.size() >= 12 && sid[0] == 1 && (sid[1] == 4 || sid[1] == 5) && sid.size() == 8 + 4 * size_t(sid[1]) &&
         sid.substr(2, 6) == std::string_view(kAuthority5, 6) && LittleEndianAt<uint32_t>(sid, 8) == 21u;
}

std::string AttributeValueMakeReadable(std::string_view value, LdapAttributeTypeStorage storage,
                                       std::string_view domainSid, const GuidNamer& namer) {
  std::optional<std::string> readable;
  switch (storage) {
    // Integer kinds and raw UTF-8 are returned untouched.
    case atsRawUtf8:
    case atsInteger:
    case atsIntegerUserAccountControl:
    case atsIntegerSystemFlags:
    case atsIntegerGroupType:
    case atsIntegerAccountType:
    case atsIntegerMsdsSupportedEncryptionTypes:
      return std::string(value);
    case atsFileTime:
      readable = FileTimeToText(value);
      break;
    case atsTextTime:
      readable = GeneralizedTimeToText(value);
      break;
    case atsSid:
      readable = SidToText(value);
      break;
    case atsGuid:
      if (const auto guid = GuidFromBytes(value)) readable = GuidToText(*guid, GuidStyle::Upper);
      break;
    case atsUnicodePwd:
      // The password value is never shown, only a fixed mask.
      return "xxxxxxxx";
    case atsSecurityDescriptor:
      readable = SecurityDescriptorToSddl(value, domainSid, namer);
      break;
    case atsAny:
      break;
  }
  // When a converter gives nothing, or the kind is atsAny, the value falls back to TextOrHex. For
  // example, a descriptor that fails a bounds check ends up as hex or text.
  return readable ? std::move(*readable) : TextOrHex(value);
}

}  // namespace rz::ldap
