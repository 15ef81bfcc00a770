// Boot time from the boot-time clock, taken once at load.
#include "system/boot_time.h"

#include <time.h>

#include <chrono>

#include "common/paths.h"

namespace rz::system {
namespace {

int64_t ComputeBootTimeMs() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct timespec sinceBoot {};
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  return now - static_cast<int64_t>(sinceBoot.tv_sec) * 1000;
}

const int64_t bootTimeMs = ComputeBootTimeMs();

}  // namespace

int64_t GetBootTimeMs() { return bootTimeMs; }

// Compared within the bounds rather than by the difference: the caller's time may be anything an
// int64_t holds, and its distance from the boot time would overflow.
bool HasRebooted(int64_t otherBootTimeMs) {
  constexpr int64_t kToleranceMs = 5000;
  return otherBootTimeMs < GetBootTimeMs() - kToleranceMs || otherBootTimeMs > GetBootTimeMs() + kToleranceMs;
}

std::vector<std::string> GetPendingRebootReasons() {
  std::vector<std::string> reasons;
  if (FileExists("/var/run/reboot-required")) reasons.push_back("/var/run/reboot-required");
  return reasons;
}

}  // namespace rz::system
