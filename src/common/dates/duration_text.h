// Durations counted in microseconds, written for people: "850us", "1.50ms", "2.03d".
#pragma once

#include <cstdint>
#include <string>

namespace rz {

// Below one millisecond the whole count with "us"; above, the value in the largest unit it reaches
// (ms, s, m, h, d) with two decimals, cut rather than rounded so that 999999 stays "999.99ms" and
// never reads as a full second. Negative counts carry a leading "-", INT64_MIN included.
std::string MicroSecondsToText(int64_t microseconds);

}  // namespace rz
