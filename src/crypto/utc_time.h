// Certificate times as date-times (days since 30 December 1899, UTC).
#pragma once

#include <openssl/asn1.h>

#include "common/dates/date_time_value.h"
#include "common/dates/dates.h"

namespace rz::crypto {

// An ASN.1 time of a certificate as a date-time; 0 when absent or unreadable.
DateTimeValue Asn1TimeToDateTime(const ASN1_TIME* time);

}  // namespace rz::crypto
