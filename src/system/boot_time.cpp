// Boot time from the boot-time clock, taken once at load.
#include "system/boot_time.h"

#include <time.h>

#include <chrono>
#include <cstdlib>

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

bool HasRebooted(int64_t otherBootTimeMs) { return std::llabs(GetBootTimeMs() - otherBootTimeMs) > 5000; }

std::vector<std::string> GetPendingRebootReasons() {
  std::vector<std::string> reasons;
  if (FileExists("/var/run/reboot-required")) reasons.push_back("/var/run/reboot-required");
  return reasons;
}

}  // namespace rz::system
