// Date-time arithmetic on the civil calendar (proleptic Gregorian), independent of the C library's
// time_t range so that years 1 to 9999 all work.
#include "common/dates/dates.h"
#include "common/fork_safety.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <fcntl.h>

namespace rz {
namespace {

constexpr double kMinDateTime = -693593.0;   // 0001-01-01
constexpr double kMaxDateTime = 2958466.0;   // 10000-01-01, excluded
constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Shifts the year to begin in March, so that February, with its leap day, is the last month; the
  // day-of-year then comes from a formula with no table, and the same shift is undone at the end
  // of CivilFromDays.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: days since 1970-01-01 to year, month and day. The era is a floor
// division, so negative day counts fall into the previous era instead of rounding toward zero.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 1900 is not a leap year, 2000 is.
bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; EncodeDate checks the month before it calls
// this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Rejects anything outside years 1 to 9999 or past the month's length. For example, 1970-01-01
// gives 0 days plus the Unix epoch offset, which is kUnixEpochDateTime itself.
std::optional<double> EncodeDate(int64_t y, int64_t m, int64_t d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, static_cast<unsigned>(m)))
    return std::nullopt;
  return static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) + kUnixEpochDateTime;
}

// 23:59:59 gives 86399/86400, so the fraction stays below one day.
std::optional<double> EncodeTime(int64_t h, int64_t n, int64_t s) {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59) return std::nullopt;
  return static_cast<double>(h * 3600 + n * 60 + s) / 86400.0;
}

// A run of decimal digits, nothing for anything else.
std::optional<int64_t> Digits(std::string_view text) {
  // Allowing at most nine digits keeps `value` below 10^9, so the loop cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Fields separated by `separator`: "2024-1-31" and "2024-01-31" both read.
bool ThreeFields(std::string_view text, char separator, int64_t out[3]) {
  // For "2024-1-31" the first two fields end at the separator: "2024", then "1". The third field
  // takes the whole remainder, "31", so trailing text makes Digits fail.
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find(separator) : text.size();
    if (end == std::string_view::npos) return false;
    std::optional<int64_t> value = Digits(text.substr(0, end));
    if (!value) return false;
    out[i] = *value;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return true;
}

double Finish(std::optional<double> value, std::string_view text, bool defaultOnError, bool addBias, double defaultValue) {
  if (!value) {
    if (!defaultOnError) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
    value = defaultValue;
  }
  // The bias is in minutes; dividing by 1440 turns it into days, so +120 adds about 0.0833.
  return addBias ? *value + ZoneBiasMinutes() / 1440.0 : *value;
}

int64_t FieldOrZero(std::string_view text, size_t start, size_t length) {
  // A field past the end, or one that is not all digits, reads as 0. EncodeDate and EncodeTime
  // then reject a 0 month or day, so "2024" alone fails.
  if (start >= text.size()) return 0;
  return Digits(text.substr(start, length)).value_or(0);
}

}  // namespace

double UnixTimeToDateTime(double seconds) { return seconds / 86400.0 + kUnixEpochDateTime; }
double DateTimeToUnixTime(double dateTime) { return (dateTime - kUnixEpochDateTime) * 86400.0; }

double NowUtc() {
  timespec now{};
  // The date-time is the wall-clock time in seconds, with nanoseconds kept as the fraction.
  clock_gettime(CLOCK_REALTIME, &now);
  return UnixTimeToDateTime(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9);
}

int ZoneBiasMinutes() {
  static constinit ForkSafeLazy<const int> bias;
  return bias.Get([] {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is seconds east of UTC at the moment of the first computation.
    return static_cast<int>(local.tm_gmtoff / 60);
  });
}

double IsoStrToDateTime(std::string_view text, bool defaultOnError, bool addBias, double defaultValue) {
  if (text.empty()) return defaultValue;
  std::optional<double> value;
  int64_t date[3];
  // Only the first ten characters are read as the date. A time is read only after a valid date,
  // from characters 12 to 19.
  if (ThreeFields(text.substr(0, 10), '-', date)) value = EncodeDate(date[0], date[1], date[2]);
  if (value && text.size() > 11) {
    int64_t time[3];
    std::optional<double> timeOfDay;
    if (ThreeFields(text.substr(11, 8), ':', time)) timeOfDay = EncodeTime(time[0], time[1], time[2]);
    value = timeOfDay ? std::optional<double>(*value + *timeOfDay) : std::nullopt;
  }
  return Finish(value, text, defaultOnError, addBias, defaultValue);
}

double CompactStrToDateTime(std::string_view text, bool defaultOnError, bool addBias, double defaultValue) {
  if (text.empty()) return defaultValue;
  std::optional<double> value =
      EncodeDate(FieldOrZero(text, 0, 4), FieldOrZero(text, 4, 2), FieldOrZero(text, 6, 2));
  // "20240131-101500" gives 10:15:00, which is 36900/86400, about 0.4271, added to the date.
  if (value && text.size() > 8 && text[8] == '-') {
    std::optional<double> timeOfDay =
        EncodeTime(FieldOrZero(text, 9, 2), FieldOrZero(text, 11, 2), FieldOrZero(text, 13, 2));
    value = timeOfDay ? std::optional<double>(*value + *timeOfDay) : std::nullopt;
  }
  return Finish(value, text, defaultOnError, addBias, defaultValue);
}

bool DateTimeOutOfRange(double dateTime) {
  // Written as a negated range test, so NaN also counts as out of range.
  return !(dateTime >= kMinDateTime && dateTime < kMaxDateTime);
}

std::string DateTimeToIsoStr(double dateTime, bool emptyIfOutOfRange, bool withMicro, bool subtractBias,
                             bool addBias) {
  if (emptyIfOutOfRange && DateTimeOutOfRange(dateTime)) return std::string();
  // A value of exactly 0 stands for now; it is checked before the bias is applied.
  if (dateTime == 0) dateTime = NowUtc();
  if (addBias) dateTime += ZoneBiasMinutes() / 1440.0;
  if (subtractBias) dateTime -= ZoneBiasMinutes() / 1440.0;
  // Whole seconds, truncated as the clock shows them, with a guard against 0.9999999 artefacts.
  auto ms = static_cast<int64_t>(std::floor((dateTime - kUnixEpochDateTime) * kMsPerDay + 0.5));
  // Floor division: ms = -1 gives days = -1 and seconds = 86399, so the output is
  // 1969-12-31T23:59:59, not a time in 1970.
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t seconds = (ms - days * kMsPerDay) / 1000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld%s", static_cast<long long>(y), m, d,
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60), withMicro ? ".000000" : "");
  return text;
}

double GetFileDateTime(const std::string& fileName) {
  struct stat info {};
  // Any stat failure gives 0, not just a missing file. Nanoseconds of the modification time are
  // dropped.
  if (stat(fileName.c_str(), &info) != 0) return 0;
  return UnixTimeToDateTime(static_cast<double>(info.st_mtim.tv_sec));
}

void SetFileDateTime(const std::string& fileName, double dateTimeUtc) {
  auto seconds = static_cast<time_t>(std::llround(DateTimeToUnixTime(dateTimeUtc)));
  // Sets the access time and the modification time to the same whole second.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, fileName.c_str(), times, 0);
}

}  // namespace rz
