// Number parsing with std::from_chars: no locale, no partial reads.
#include "common/text/text_numbers.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/text/ascii.h"

namespace rz {

// from_chars takes no leading '+', so one is stripped here; a lone "+" is left empty and gives
// nothing. An overflow comes back as an error, and the end check rejects trailing bytes such as
// "12a"; leading spaces fail in from_chars itself.
std::optional<int64_t> ParseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The digit test already rules out signs and spaces; ParseInt64 still gives nothing for a value
// beyond int64_t.
std::optional<int64_t> ParseDigits(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), IsAsciiDigit)) return std::nullopt;
  return ParseInt64(text);
}

// Parsing as int64_t first lets the range be checked: "3000000000" reads as int64_t but gives
// nothing here.
std::optional<int32_t> ParseInt32(std::string_view text) {
  std::optional<int64_t> value = ParseInt64(text);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*value);
}

// from_chars uses its general format here, so both "2.5" and "1e5" are read, with '.' as the point
// whatever the locale.
std::optional<double> ParseDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// 64 bytes hold any shortest round-trip form of a double; "0" comes back only if to_chars fails.
std::string FormatDouble(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

// If the digits still do not fit, for example 1e308 with 100 decimals (309 + 1 + 100 bytes),
// to_chars fails and the shortest form is returned instead.
std::string FormatFixed(double value, int decimals) {
  char buffer[400];  // the largest double has 309 digits before the point
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return error == std::errc() ? std::string(buffer, end) : FormatDouble(value);
}

}  // namespace rz
