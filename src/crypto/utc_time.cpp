// The clock and the ASN.1 time conversion of the certificate code.
#include "crypto/utc_time.h"

#include <chrono>
#include <ctime>

namespace rz {

DateTime NowUtc() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixToDateTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 1000.0);
}

DateTime Asn1TimeToDateTime(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  return UnixToDateTime(static_cast<double>(timegm(&parts)));
}

}  // namespace rz
