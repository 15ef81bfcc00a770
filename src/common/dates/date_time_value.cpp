// Calendar arithmetic of date-time values (civil-from-days, days-from-civil).
#include "common/dates/date_time_value.h"

#include <cmath>

namespace rz {
namespace {

// Milliseconds in a day: the fractional part of a value times this gives the time of day.
constexpr int64_t kMsPerDay = 86400000;
// Days from 0000-03-01 to 1899-12-30 in the civil-from-days scheme, minus the Unix offset shift.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month lengths
  // before it never change.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: for 1 March it is 0, and for 1 January (m + 9 = 10) it is (1530 +
  // 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}
// Day 0 of a DateTimeValue is 1899-12-30, which lies 25569 days before 1970-01-01, so 1970-01-01
// encodes as 25569.
constexpr int64_t kEpochFromUnix = DaysFromCivil(1899, 12, 30);

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Shifts the day count so that day 0 is 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days inside the era before dividing by 365; the doe / 146096 term keeps the
  // era's last day in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one higher
  // for them.
  year = static_cast<int>(y + (month <= 2));
}

// A day number and the milliseconds into that day. A negative value's fraction counts forward
// from its midnight (-1.25 is 29 December 1899, 06:00), so day and time are taken apart before
// rounding.
struct DayAndTime {
  int64_t day;
  int64_t ms;
};

DayAndTime Split(DateTimeValue value) {
  double days = std::trunc(value);
  // The fraction's magnitude is taken, so for a negative value the time counts forward from that
  // day's midnight, matching how EncodeDateTime subtracts the time.
  int64_t ms = std::llround(std::fabs(value - days) * kMsPerDay);
  DayAndTime result{static_cast<int64_t>(days), ms};
  // A fraction that rounds up to a whole day carries into the next day number with time 00:00.
  if (result.ms >= kMsPerDay) {
    result.day += 1;
    result.ms = 0;
  }
  return result;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years 1 to 9999 only; a day of 0 or less is rejected here, and a day beyond the month's length
  // is rejected below.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  // Gregorian rule: 2000 is a leap year, but 1900 is not (divisible by 100 and not by 400), so
  // 1900-02-29 is invalid.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

DateTimeValue EncodeDateTime(const DateTimeParts& parts) {
  int64_t days = DaysFromCivil(parts.year, static_cast<unsigned>(parts.month), static_cast<unsigned>(parts.day)) -
                 kEpochFromUnix;
  double time = (parts.hour * 3600000.0 + parts.minute * 60000.0 + parts.second * 1000.0 + parts.millisecond) /
                static_cast<double>(kMsPerDay);
  // Before day 0 the time is subtracted: 1899-12-29 06:00 gives -1 - 0.25 = -1.25.
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

DateTimeParts DecodeDateTime(DateTimeValue value) {
  DayAndTime split = Split(value);
  int64_t days = split.day;
  int64_t rest = split.ms;
  DateTimeParts parts;
  // Adding the epoch back gives days since 1970: 25569.5 decodes as 1970-01-01 12:00.
  CivilFromDays(days + kEpochFromUnix, parts.year, parts.month, parts.day);
  // Split keeps the milliseconds under one day, so the hour stays within 0 to 23.
  parts.hour = static_cast<int>(rest / 3600000);
  parts.minute = static_cast<int>(rest / 60000 % 60);
  parts.second = static_cast<int>(rest / 1000 % 60);
  parts.millisecond = static_cast<int>(rest % 1000);
  return parts;
}

int DayOfWeekFromMonday(DateTimeValue value) {
  int64_t days = Split(value).day;
  // 30 December 1899 was a Saturday (5 when Monday is 0).
  int64_t weekday = (days + 5) % 7;
  // C++ % keeps the sign of a negative day number: day -6 gives (-1) % 7 = -1, corrected to 6, a
  // Sunday.
  return static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
}

int DayOfYear(DateTimeValue value) {
  DateTimeParts parts = DecodeDateTime(value);
  // Counted from 1 January of the same year: 1 March 2024 gives 31 + 29 + 1 = 61.
  int64_t first = DaysFromCivil(parts.year, 1, 1);
  return static_cast<int>(DaysFromCivil(parts.year, static_cast<unsigned>(parts.month), static_cast<unsigned>(parts.day)) -
                          first + 1);
}

}  // namespace rz
