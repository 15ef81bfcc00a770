// Strict number parsing of texts: the whole text must be the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

// A decimal integer with an optional sign; nothing for any other text or an overflow.
std::optional<int64_t> ParseInt64(std::string_view text);
std::optional<int32_t> ParseInt32(std::string_view text);
// Decimal digits only (no sign, no space), as wire formats write counts and stamps; nothing for any
// other text or a value beyond int64_t.
std::optional<int64_t> ParseDigits(std::string_view text);
// A decimal floating-point number as C writes it ("." as decimal point).
std::optional<double> ParseDouble(std::string_view text);
// The shortest text that reads back as the same double.
std::string FormatDouble(double value);
// The double with `decimals` digits after a "." (printf's "%.*f" under the C locale).
std::string FormatFixed(double value, int decimals);

}  // namespace rz
