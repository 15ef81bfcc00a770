// Reads a package index into JSON documents `repeat` times; prints entries, seconds and memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peak_rss.h"

#include "packages/control_records.h"
#include "common/files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <index file> [repeat]\n", argv[0]);
    return 2;
  }
  int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  long before = rz::bench::PeakRssKb();
  size_t entries = 0;
  auto start = std::chrono::steady_clock::now();
  // Each reading includes reading the file, as the peer's does.
  for (int i = 0; i < repeat; ++i) {
    std::string data = rz::FileToString(argv[1]);
    entries += rz::packages::PackagesIndexToDocArray(data, "repo", "https://r", "fr", nullptr).Count();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.6f %ld %ld\n", entries, seconds, before, rz::bench::PeakRssKb());
  return 0;
}
