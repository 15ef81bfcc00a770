// Boot time and the reboot test around its 5-second tolerance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "system/boot_time.h"

namespace rz::system {
namespace {

// HasRebooted compares a recorded boot time with the current one. A difference of up to 5000 ms
// either way counts as the same boot, so -5000 and +5000 pass while -5001 and 6000 report a
// reboot.
TEST(BootTime, RebootToleranceIsFiveSeconds) {
  int64_t boot = GetBootTimeMs();
  EXPECT_GT(boot, 1'000'000'000'000);  // after 2001
  struct Case {
    int64_t delta;
    bool rebooted;
  } cases[] = {{0, false}, {-5000, false}, {5000, false}, {-5001, true}, {6000, true}};
  for (const Case& c : cases) EXPECT_EQ(HasRebooted(boot + c.delta), c.rebooted) << c.delta;
  // Reading the boot time again gives the same value.
  EXPECT_EQ(GetBootTimeMs(), boot);
}

TEST(BootTime, PendingRebootReasonsFollowTheMarkerFile) {
  struct stat info {};
  bool marker = stat("/var/run/reboot-required", &info) == 0;
  std::vector<std::string> reasons = GetPendingRebootReasons();
  EXPECT_EQ(reasons.empty(), !marker);
  if (marker) {
    EXPECT_EQ(reasons[0], "/var/run/reboot-required");
  }
}

}  // namespace
}  // namespace rz::system
