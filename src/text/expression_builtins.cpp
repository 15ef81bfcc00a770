// The expression language's built-in functions and the conversions between its types.
#include "text/expression_builtins.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/dates/dates.h"
#include "common/text/ascii.h"

namespace rz::text {

namespace {

[[noreturn]] void Expected(const char* type, const ExprValue& value) {
  static constexpr const char* kTypeNames[] = {"Boolean", "Integer", "Float", "DateTime", "String"};
  throw EExpressionError(std::string(type) + " expected, got " + kTypeNames[value.index()]);
}

// Shortest text that reads back as the same double.
std::string FloatText(double value) {
  if (std::isnan(value)) return "Nan";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

int64_t RoundedInteger(double value) {
  if (!(value >= -9.2233720368547758e18 && value < 9.2233720368547758e18))
    throw EExpressionError("Float value out of the integer range");
  return static_cast<int64_t>(value);
}

// 1-based character positions over bytes, as the language's string functions count.
ExprValue Length(std::span<const ExprValue> a) { return static_cast<int64_t>(ExprToString(a[0]).size()); }
// Positions are 1-based and any start below 1 counts as 1. With no count, the rest of the text is
// taken. Example: copy('hello', 2, 3) gives start 1 and substr(1, 3), which is "ell". A start past
// the end or a count of zero or less yields an empty string.
ExprValue Copy(std::span<const ExprValue> a) {
  const std::string& text = ExprToString(a[0]);
  int64_t start = std::max<int64_t>(ExprToInteger(a[1]), 1) - 1;
  int64_t count = a.size() > 2 ? ExprToInteger(a[2]) : static_cast<int64_t>(text.size());
  if (start >= static_cast<int64_t>(text.size()) || count <= 0) return std::string();
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(text.size()))));
}
// The first argument is searched for inside the second. The result is 1-based, so pos('l',
// 'hello') = 3, and it is 0 when nothing is found. An empty first argument is found at once and
// gives 1.
ExprValue Pos(std::span<const ExprValue> a) {
  size_t at = ExprToString(a[1]).find(ExprToString(a[0]));
  return at == std::string::npos ? int64_t{0} : static_cast<int64_t>(at + 1);
}
ExprValue LeftStr(std::span<const ExprValue> a) {
  // A negative count becomes 0 and gives an empty string. A count past the end is cut back by
  // substr.
  int64_t count = std::max<int64_t>(ExprToInteger(a[1]), 0);
  return ExprToString(a[0]).substr(0, static_cast<size_t>(count));
}
ExprValue RightStr(std::span<const ExprValue> a) {
  const std::string& text = ExprToString(a[0]);
  // The count is clamped to 0..size, so text.size() - count can never wrap. Example:
  // rightstr('hello', 2) takes substr(3), which is "lo".
  size_t count = static_cast<size_t>(std::clamp<int64_t>(ExprToInteger(a[1]), 0, static_cast<int64_t>(text.size())));
  return text.substr(text.size() - count);
}
ExprValue Lower(std::span<const ExprValue> a) { return LowerAscii(ExprToString(a[0])); }
ExprValue Upper(std::span<const ExprValue> a) { return UpperAscii(ExprToString(a[0])); }
template <bool Left, bool Right>
ExprValue TrimText(std::span<const ExprValue> a) {
  // The view points into the argument's own string, so trimming only moves its ends, and the text
  // is copied once on return. Every byte up to the space, control characters included, counts as
  // blank. The unsigned cast keeps bytes of 0x80 and above.
  std::string_view text = ExprToString(a[0]);
  while (Left && !text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (Right && !text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}
ExprValue Replace(std::span<const ExprValue> a) {
  const std::string &text = ExprToString(a[0]), &from = ExprToString(a[1]), &to = ExprToString(a[2]);
  // An empty search text would match at every position and the loop below would never advance, so
  // the text comes back unchanged.
  if (from.empty()) return text;
  std::string result;
  // Shrinking or equal-size replacements cannot make the result longer than the input, so only
  // growth is measured. Example: "aaa" with "a" replaced by "bb" counts 3 matches, grows by 3 and
  // gives a size of 6.
  if (to.size() > from.size()) {
    // Each replacement may double the text: its length is counted before it is made.
    size_t count = 0, grown = 0, size = 0;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += from.size()) ++count;
    bool overflow = __builtin_mul_overflow(count, to.size() - from.size(), &grown) ||
                    __builtin_add_overflow(text.size(), grown, &size);
    // If the size arithmetic overflows, SIZE_MAX is passed so the limit check always throws.
    RequireExprTextSize(overflow ? SIZE_MAX : size);
    result.reserve(size);
  }
  size_t at = 0;
  // Matches are found left to right and do not overlap. Each pass copies the gap before a match
  // and then the replacement. The final append adds the tail after the last match.
  for (size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size())
    result.append(text, at, found - at).append(to);
  return result.append(text, at);
}

// Local time, as users write dates in their expressions.
ExprValue Now(std::span<const ExprValue>) { return ExprDate{NowUtc() + ZoneBiasMinutes() / 1440.0}; }
// Today reuses Now's local time and floors it, which drops the fraction of the day and keeps only
// the date.
ExprValue Today(std::span<const ExprValue> a) { return ExprDate{std::floor(std::get<ExprDate>(Now(a)).days)}; }
ExprValue EncodeDate(std::span<const ExprValue> a) {
  int64_t year = ExprToInteger(a[0]), month = ExprToInteger(a[1]), day = ExprToInteger(a[2]);
  // The year is range-checked as a 64-bit value before the int casts that follow.
  if (year < 1 || year > 9999 || !IsValidDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)))
    throw EExpressionError("Invalid date");
  return ExprDate{EncodeDateTime({static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)})};
}
ExprValue EncodeTime(std::span<const ExprValue> a) {
  int64_t parts[4] = {ExprToInteger(a[0]), ExprToInteger(a[1]), ExprToInteger(a[2]), a.size() > 3 ? ExprToInteger(a[3]) : 0};
  if (parts[0] < 0 || parts[0] > 23 || parts[1] < 0 || parts[1] > 59 || parts[2] < 0 || parts[2] > 59 || parts[3] < 0 ||
      parts[3] > 999)
    throw EExpressionError("Invalid time");
  // The time becomes a fraction of a day counted in milliseconds. Example: encodetime(12, 0, 0)
  // gives 43200000 / 86400000 = 0.5. The optional fourth argument holds milliseconds and defaults
  // to 0.
  return ExprDate{(parts[0] * 3600000.0 + parts[1] * 60000.0 + parts[2] * 1000.0 + parts[3]) / 86400000.0};
}
// A date argument within the calendar's range.
double DateArgument(const ExprValue& value) {
  // Integers, floats and dates are all accepted here. NaN and infinities are rejected before the
  // out-of-range test and before any decoding.
  double days = ExprToFloat(value);
  if (!std::isfinite(days) || DateTimeOutOfRange(days)) throw EExpressionError("Date out of range");
  return days;
}
// The member pointer chooses which decoded field is returned, so one template serves year, month,
// day, hour, minute and second.
template <int DateTimeParts::*Field>
ExprValue DatePart(std::span<const ExprValue> a) {
  return static_cast<int64_t>(DecodeDateTime(DateArgument(a[0])).*Field);
}
ExprValue DayOfWeek(std::span<const ExprValue> a) {  // 1 for Sunday ... 7 for Saturday
  // The modulo keeps the result within 1..7 for any non-negative count.
  return static_cast<int64_t>((DayOfWeekFromMonday(DateArgument(a[0])) + 1) % 7 + 1);
}
ExprValue DateToStr(std::span<const ExprValue> a) { return DateTimeToIsoStr(DateArgument(a[0])); }
ExprValue StrToDate(std::span<const ExprValue> a) {
  // A NaN default makes a failed parse detectable here and turns it into an error naming the text.
  double value = IsoStrToDateTime(ExprToString(a[0]), true, false, std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(value)) throw EExpressionError("Invalid date text \"" + ExprToString(a[0]) + "\"");
  return ExprDate{value};
}

// Every argument is widened to a Float, so the result is always a Float, even for sqrt(4). A math
// domain error such as ln(-1) yields NaN, which is written as "Nan".
template <double (*Function)(double)>
ExprValue Math(std::span<const ExprValue> a) { return Function(ExprToFloat(a[0])); }
ExprValue Abs(std::span<const ExprValue> a) {
  if (auto* integer = std::get_if<int64_t>(&a[0])) {
    // The lowest int64 has no positive counterpart, so negating it would overflow. Any other
    // argument goes through ExprToFloat and returns a Float.
    if (*integer == std::numeric_limits<int64_t>::min()) throw EExpressionError("Integer overflow");
    return *integer < 0 ? -*integer : *integer;
  }
  return std::fabs(ExprToFloat(a[0]));
}
ExprValue Sqr(std::span<const ExprValue> a) {
  if (auto* integer = std::get_if<int64_t>(&a[0])) {
    int64_t result = 0;
    // The square of an integer stays an Integer unless it overflows. For example, sqr(4294967296)
    // would be 2^64 and throws.
    if (__builtin_mul_overflow(*integer, *integer, &result)) throw EExpressionError("Integer overflow");
    return result;
  }
  double value = ExprToFloat(a[0]);
  return value * value;
}
ExprValue Power(std::span<const ExprValue> a) { return std::pow(ExprToFloat(a[0]), ExprToFloat(a[1])); }
// nearbyint rounds half to even under the default rounding mode, so round(2.5) = 2. The result
// must then fit the Integer range.
ExprValue Round(std::span<const ExprValue> a) { return RoundedInteger(std::nearbyint(ExprToFloat(a[0]))); }
ExprValue Trunc(std::span<const ExprValue> a) { return RoundedInteger(std::trunc(ExprToFloat(a[0]))); }
ExprValue Frac(std::span<const ExprValue> a) {
  double value = ExprToFloat(a[0]);
  // The sign is kept: frac(-1.25) = -0.25.
  return value - std::trunc(value);
}
ExprValue Pi(std::span<const ExprValue>) { return M_PI; }
template <bool Larger>
ExprValue Extreme(std::span<const ExprValue> a) {
  // Two Integers give an Integer, so max(1, 2) = 2. Any other mix widens both to Float, so max(1,
  // 2.5) = 2.5 and dates come back as Floats.
  if (std::holds_alternative<int64_t>(a[0]) && std::holds_alternative<int64_t>(a[1])) {
    int64_t x = std::get<int64_t>(a[0]), y = std::get<int64_t>(a[1]);
    return Larger ? std::max(x, y) : std::min(x, y);
  }
  double x = ExprToFloat(a[0]), y = ExprToFloat(a[1]);
  return Larger ? std::max(x, y) : std::min(x, y);
}

ExprValue Shl(std::span<const ExprValue> a) {
  int64_t shift = ExprToInteger(a[1]);
  // Shift counts outside 0..63 give 0 instead of an undefined shift.
  if (shift < 0 || shift > 63) return int64_t{0};
  // Shifting the unsigned form avoids signed overflow, so shl(1, 63) gives the lowest int64.
  return static_cast<int64_t>(static_cast<uint64_t>(ExprToInteger(a[0])) << shift);
}
ExprValue Shr(std::span<const ExprValue> a) {
  int64_t shift = ExprToInteger(a[1]);
  if (shift < 0 || shift > 63) return int64_t{0};
  // The unsigned shift is logical, not arithmetic: shr(-1, 60) = 15.
  return static_cast<int64_t>(static_cast<uint64_t>(ExprToInteger(a[0])) >> shift);
}

ExprValue ToText(std::span<const ExprValue> a) { return ExprValueText(a[0]); }
// The number a whole text spells, else the default argument when there is one.
template <class Number, Number (*Fallback)(const ExprValue&)>
ExprValue TextToNumber(std::span<const ExprValue> a, const char* kind) {
  const std::string& text = ExprToString(a[0]);
  Number value{};
  // from_chars accepts no leading blanks or "+". The whole text must be consumed, so "12abc" and
  // the empty string both fail.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  // The default argument is converted with the same ExprTo function. strtointdef('x', 5) gives 5,
  // and a default of the wrong type throws.
  if (a.size() > 1) return Fallback(a[1]);
  throw EExpressionError("\"" + text + "\" is not a valid " + kind + " value");
}
ExprValue StrToInt(std::span<const ExprValue> a) { return TextToNumber<int64_t, ExprToInteger>(a, "integer"); }
ExprValue StrToFloat(std::span<const ExprValue> a) { return TextToNumber<double, ExprToFloat>(a, "floating point"); }
ExprValue StrToBool(std::span<const ExprValue> a) {
  const std::string& text = ExprToString(a[0]);
  // Case is ignored for the words, and any other text, such as "yes", throws.
  if (SameTextAscii(text, "true") || text == "1") return true;
  if (SameTextAscii(text, "false") || text == "0") return false;
  throw EExpressionError("\"" + text + "\" is not a valid boolean value");
}
ExprValue ToFloat(std::span<const ExprValue> a) { return ExprToFloat(a[0]); }
// No conversion happens: tointeger(2.5) throws "Integer expected, got Float".
ExprValue ToInteger(std::span<const ExprValue> a) { return ExprToInteger(a[0]); }

// Sorted by name, for the binary search.
constexpr ExprBuiltin kBuiltins[] = {
    {"abs", 1, 1, Abs},
    {"arctan", 1, 1, Math<std::atan>},
    {"booltostr", 1, 1, ToText},
    {"copy", 2, 3, Copy},
    {"cos", 1, 1, Math<std::cos>},
    {"date", 0, 0, Today},
    {"datetimetostr", 1, 1, DateToStr},
    {"datetostr", 1, 1, DateToStr},
    {"day", 1, 1, DatePart<&DateTimeParts::day>},
    {"dayofweek", 1, 1, DayOfWeek},
    {"encodedate", 3, 3, EncodeDate},
    {"encodetime", 3, 4, EncodeTime},
    {"exp", 1, 1, Math<std::exp>},
    {"floattostr", 1, 1, ToText},
    {"frac", 1, 1, Frac},
    {"hour", 1, 1, DatePart<&DateTimeParts::hour>},
    {"inttostr", 1, 1, ToText},
    {"leftstr", 2, 2, LeftStr},
    {"length", 1, 1, Length},
    {"ln", 1, 1, Math<std::log>},
    {"lowercase", 1, 1, Lower},
    {"max", 2, 2, Extreme<true>},
    {"min", 2, 2, Extreme<false>},
    {"minute", 1, 1, DatePart<&DateTimeParts::minute>},
    {"month", 1, 1, DatePart<&DateTimeParts::month>},
    {"now", 0, 0, Now},
    {"pi", 0, 0, Pi},
    {"pos", 2, 2, Pos},
    {"power", 2, 2, Power},
    {"replace", 3, 3, Replace},
    {"rightstr", 2, 2, RightStr},
    {"round", 1, 1, Round},
    {"second", 1, 1, DatePart<&DateTimeParts::second>},
    {"shl", 2, 2, Shl},
    {"shr", 2, 2, Shr},
    {"sin", 1, 1, Math<std::sin>},
    {"sqr", 1, 1, Sqr},
    {"sqrt", 1, 1, Math<std::sqrt>},
    {"strtobool", 1, 1, StrToBool},
    {"strtodate", 1, 1, StrToDate},
    {"strtodatetime", 1, 1, StrToDate},
    {"strtofloat", 1, 1, StrToFloat},
    {"strtofloatdef", 2, 2, StrToFloat},
    {"strtoint", 1, 1, StrToInt},
    {"strtointdef", 2, 2, StrToInt},
    {"tofloat", 1, 1, ToFloat},
    {"tointeger", 1, 1, ToInteger},
    {"tostring", 1, 1, ToText},
    {"trim", 1, 1, TrimText<true, true>},
    {"trimleft", 1, 1, TrimText<true, false>},
    {"trimright", 1, 1, TrimText<false, true>},
    {"trunc", 1, 1, Trunc},
    {"uppercase", 1, 1, Upper},
    {"year", 1, 1, DatePart<&DateTimeParts::year>},
};

}  // namespace

const ExprBuiltin* FindExprBuiltin(std::string_view name) {
  // The name is lowered so lookups ignore case. The binary search only works while the table stays
  // sorted by these lowercase names; an entry out of order makes lookups miss.
  std::string lower = LowerAscii(name);
  auto found = std::lower_bound(std::begin(kBuiltins), std::end(kBuiltins), lower,
                                [](const ExprBuiltin& entry, const std::string& key) { return entry.name < key; });
  return found != std::end(kBuiltins) && found->name == lower ? found : nullptr;
}

// Callers check the size a text will reach before building it, so an oversized string is never
// allocated.
void RequireExprTextSize(size_t bytes) {
  if (bytes > kMaxExprTextBytes)
    throw EExpressionError("String too long: more than " + std::to_string(kMaxExprTextBytes) + " bytes");
}

int64_t ExprToInteger(const ExprValue& value) {
  // Only Integers pass; Booleans, Floats and dates are rejected rather than converted.
  if (auto* integer = std::get_if<int64_t>(&value)) return *integer;
  Expected("Integer", value);
}

double ExprToFloat(const ExprValue& value) {
  if (auto* real = std::get_if<double>(&value)) return *real;
  if (auto* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
  // A date converts to its day count, fraction included. Expected throws, so no value is returned
  // past it.
  if (auto* date = std::get_if<ExprDate>(&value)) return date->days;
  Expected("Float", value);
}

bool ExprToBoolean(const ExprValue& value) {
  if (auto* boolean = std::get_if<bool>(&value)) return *boolean;
  Expected("Boolean", value);
}

const std::string& ExprToString(const ExprValue& value) {
  // The reference points into the caller's value and is valid only while that value lives. The
  // string functions read it without copying.
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  Expected("String", value);
}

std::string ExprValueText(const ExprValue& value) {
  // The case numbers follow the ExprValue alternative order, as does the name table in Expected.
  // Reordering the variant breaks both.
  switch (value.index()) {
    case 0: return std::get<bool>(value) ? "True" : "False";
    case 1: return std::to_string(std::get<int64_t>(value));
    case 2: return FloatText(std::get<double>(value));
    case 3: return DateTimeToIsoStr(std::get<ExprDate>(value).days, true);
    default: return std::get<std::string>(value);
  }
}

}  // namespace rz::text
