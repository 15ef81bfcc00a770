// Date-time values: days since 30 December 1899 as a double, the fraction being the time of day.
#pragma once

#include <cstdint>

namespace rz {

using DateTimeValue = double;

struct DateTimeParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Encodes a calendar date and time of day (proleptic Gregorian calendar, no range check beyond
// what the arithmetic needs). Dates before the epoch get negative day numbers whose fraction
// still counts forward from midnight, as the date-time convention wants.
DateTimeValue EncodeDateTime(const DateTimeParts& parts);
// Splits a date-time value, rounded to the millisecond.
DateTimeParts DecodeDateTime(DateTimeValue value);
// 0 for Monday ... 6 for Sunday.
int DayOfWeekFromMonday(DateTimeValue value);
// 1 for the first of January.
int DayOfYear(DateTimeValue value);
bool IsValidDate(int year, int month, int day);

}  // namespace rz
