// Date-times (days since 1899-12-30, the time of day as fraction), their texts and file times.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions.h"

namespace rz {

// A text that is not the date or time its reader expects.
class EConvertError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

constexpr double kUnixEpochDateTime = 25569.0;

double UnixTimeToDateTime(double seconds);
double DateTimeToUnixTime(double dateTime);
double NowUtc();
// Local time minus UTC in minutes, taken once per process.
int ZoneBiasMinutes();

// "yyyy-MM-dd" (characters 1-10) and optionally "hh:nn:ss" (characters 12-19). Empty: the default.
double IsoStrToDateTime(std::string_view text, bool defaultOnError = true, bool addBias = false, double defaultValue = 0);
// "YYYYMMDD" optionally followed by "-HHNNSS".
double CompactStrToDateTime(std::string_view text, bool defaultOnError = true, bool addBias = false,
                            double defaultValue = 0);
bool DateTimeOutOfRange(double dateTime);
// "YYYY-MM-DDThh:nn:ss" (0: now, UTC), ".000000" appended with withMicro.
std::string DateTimeToIsoStr(double dateTime, bool emptyIfOutOfRange = false, bool withMicro = false,
                             bool subtractBias = false, bool addBias = false);

double GetFileDateTime(const std::string& fileName);  // UTC; 0 when the file does not exist
void SetFileDateTime(const std::string& fileName, double dateTimeUtc);

}  // namespace rz
