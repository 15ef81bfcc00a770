// Reads a package index into JSON documents `repeat` times; prints entries, seconds and memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/control_records.h"
#include "common/files.h"

namespace {

// The peak resident size of this program alone (getrusage would also count what the process
// that started us had before exec).
long PeakRssKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <index file> [repeat]\n", argv[0]);
    return 2;
  }
  int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  long before = PeakRssKb();
  size_t entries = 0;
  auto start = std::chrono::steady_clock::now();
  // Each reading includes reading the file, as the peer's does.
  for (int i = 0; i < repeat; ++i) {
    std::string data = rz::FileToString(argv[1]);
    entries += rz::PackagesIndexToDocArray(data, "repo", "https://r", "fr", nullptr).Count();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f %ld %ld\n", entries, seconds, before, PeakRssKb());
  return 0;
}
