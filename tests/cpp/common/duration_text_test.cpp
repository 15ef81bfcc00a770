// The microsecond duration text around each unit's boundary and at the 64-bit limits.
#include "common/dates/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace rz {
namespace {

TEST(MicroSecondsToText, UnitBoundariesAndLimits) {
  const struct {
    int64_t microseconds;
    const char* text;
  } rows[] = {
      {0, "0us"},
      {850, "850us"},
      {999, "999us"},
      {1'000, "1.00ms"},
      {1'239, "1.23ms"},
      {999'999, "999.99ms"},  // cut, not rounded up to a second
      {1'000'000, "1.00s"},
      {59'999'999, "59.99s"},
      {60'000'000, "1.00m"},
      {90'000'000, "1.50m"},
      {3'599'999'999, "59.99m"},
      {3'600'000'000, "1.00h"},
      {86'399'999'999, "23.99h"},
      {86'400'000'000, "1.00d"},
      {129'600'000'000, "1.50d"},
      {-1, "-1us"},
      {-999'999, "-999.99ms"},
      {-86'400'000'000, "-1.00d"},
      {std::numeric_limits<int64_t>::max(), "106751991.16d"},
      {std::numeric_limits<int64_t>::min(), "-106751991.16d"},
  };
  for (const auto& row : rows) EXPECT_EQ(MicroSecondsToText(row.microseconds), row.text) << row.microseconds;
}

}  // namespace
}  // namespace rz
