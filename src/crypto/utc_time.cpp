// The ASN.1 time conversion of the certificate code.
#include "crypto/utc_time.h"

#include <ctime>

namespace rz::crypto {

DateTimeValue Asn1TimeToDateTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return UnixTimeToDateTime(static_cast<double>(timegm(&parts)));
}

}  // namespace rz::crypto
