// The peak resident size of a benchmark driver, read the same way by each.
#pragma once

#include <cstdio>

namespace rz::bench {

// The peak resident size of this program alone (getrusage would also count what the process
// that started us had before exec).
inline long PeakRssKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

}  // namespace rz::bench
