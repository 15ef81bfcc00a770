// Date-times as the certificate code uses them: days since 30 December 1899, in UTC.
#pragma once

#include <openssl/asn1.h>

#include <cstdint>

#include "common/date_time_value.h"
#include "common/dates.h"

namespace rz {

inline constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a day number
inline constexpr double kSecondsPerDay = 86400.0;

inline DateTimeValue UnixToDateTime(double seconds) { return kUnixEpochDays + seconds / kSecondsPerDay; }
inline double DateTimeToUnix(DateTimeValue value) { return (value - kUnixEpochDays) * kSecondsPerDay; }

// The current time in UTC is the shared utilities' NowUtc (common/dates.h).

// An ASN.1 time of a certificate as a date-time; 0 when absent or unreadable.
DateTimeValue Asn1TimeToDateTime(const ASN1_TIME* time);

}  // namespace rz
