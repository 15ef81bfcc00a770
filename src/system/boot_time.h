// The machine's boot time and its pending-reboot state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rz::system {

// Milliseconds since the Unix epoch (UTC), computed once when the library loads: the wall clock
// minus the whole seconds elapsed since boot.
int64_t GetBootTimeMs();

// True when the boot time differs from `bootTimeMs` by more than 5000 ms.
bool HasRebooted(int64_t bootTimeMs);

// "/var/run/reboot-required" when that file exists; else empty.
std::vector<std::string> GetPendingRebootReasons();

}  // namespace rz::system
