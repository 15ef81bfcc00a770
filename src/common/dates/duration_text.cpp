// The microsecond duration text.
#include "common/dates/duration_text.h"

namespace rz {
namespace {

struct DurationUnit {
  uint64_t microseconds;
  const char* suffix;
};

// Largest first; the count is written in the first unit it reaches.
constexpr DurationUnit kUnits[] = {
    {86'400'000'000ULL, "d"}, {3'600'000'000ULL, "h"}, {60'000'000ULL, "m"}, {1'000'000ULL, "s"}, {1'000ULL, "ms"},
};

}  // namespace

std::string MicroSecondsToText(int64_t microseconds) {
  // The magnitude in unsigned arithmetic: negating INT64_MIN as a signed value would overflow.
  uint64_t magnitude = microseconds < 0 ? 0 - static_cast<uint64_t>(microseconds) : static_cast<uint64_t>(microseconds);
  std::string text = microseconds < 0 ? "-" : "";
  for (const DurationUnit& unit : kUnits) {
    if (magnitude < unit.microseconds) continue;
    // The remainder is below one day, so a hundred times it stays far inside 64 bits.
    uint64_t hundredths = magnitude % unit.microseconds * 100 / unit.microseconds;
    text += std::to_string(magnitude / unit.microseconds);
    text += '.';
    text += static_cast<char>('0' + hundredths / 10);
    text += static_cast<char>('0' + hundredths % 10);
    return text + unit.suffix;
  }
  return text + std::to_string(magnitude) + "us";
}

}  // namespace rz
