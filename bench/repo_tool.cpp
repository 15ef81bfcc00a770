// Drives the repository index for the benchmarks: "parse <cache root> <signers dir> <repeat>"
// parses and filters the index in both forms; "memory <objects|documents> <cache root> <signers
// dir>" loads it once in one form, for its peak resident size; "search <cache root> <repeat>"
// times keyword, expression and newest-only searches. Prints its figures on one line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peak_rss.h"
#include <string>
#include <vector>

#include "packages/repo.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

rz::packages::PelkRepoPtr Repo(const std::string& root, const std::string& signers) {
  auto repo = rz::packages::PelkRepo::Create("file://" + root + "/server", false);
  repo->SetLocalRootPath(root);
  if (!signers.empty()) repo->SetSignersCABundlePath(signers);
  return repo;
}

// Microseconds at the 50th and 95th percentiles.
std::pair<double, double> Percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2] * 1e6, samples[samples.size() * 95 / 100] * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "parse" && argc == 5) {
    int repeat = std::atoi(argv[4]);
    long before = rz::bench::PeakRssKb();
    size_t objects = 0, documents = 0;
    double objectSeconds = 0, docSeconds = 0;
    for (int i = 0; i < repeat; ++i) {
      auto repo = Repo(argv[2], argv[3]);
      auto start = std::chrono::steady_clock::now();
      repo->ReadAndParsePackagesIndex();
      objects += repo->GetPackages()->Length();
      objectSeconds += Since(start);
      start = std::chrono::steady_clock::now();
      repo->ReadAndParsePackagesIndexDoc();
      documents += repo->GetPackagesDoc()->Count();
      docSeconds += Since(start);
    }
    std::printf("%zu %.6f %zu %.6f %ld %ld\n", objects, objectSeconds, documents, docSeconds, before, rz::bench::PeakRssKb());
    return 0;
  }
  if (mode == "memory" && argc == 5) {
    std::string form = argv[2];
    long before = rz::bench::PeakRssKb();
    auto repo = Repo(argv[3], argv[4]);
    size_t kept = 0;
    if (form == "objects") {
      repo->ReadAndParsePackagesIndex();
      kept = repo->GetPackages()->Length();
    } else {
      repo->ReadAndParsePackagesIndexDoc();
      kept = repo->GetPackagesDoc()->Count();
    }
    std::printf("%zu %ld %ld\n", kept, before, rz::bench::PeakRssKb());
    return 0;
  }
  if (mode == "search" && argc == 4) {
    int repeat = std::atoi(argv[3]);
    auto repo = Repo(argv[2], "");
    repo->SetOnGetSignersCAStore([] { return rz::crypto::X509StorePtr(); });
    repo->ReadAndParsePackagesIndex();
    using Options = rz::packages::PelkRepo::SearchOptions;
    const Options searches[] = {Options{.keywords = "office driver"},
                                Options{.keywords = "^pkg-1[0-9]*7 ", .useRegex = true},
                                Options{.newestOnly = true}};
    for (const Options& options : searches) {
      std::vector<double> samples;
      size_t found = 0;
      for (int i = 0; i < repeat; ++i) {
        auto start = std::chrono::steady_clock::now();
        found = repo->Search(options)->Length();
        samples.push_back(Since(start));
      }
      auto [p50, p95] = Percentiles(samples);
      // The first call also gathers what later searches reuse.
      std::printf("%zu %.1f %.1f %.1f ", found, p50, p95, samples.front() * 1e6);
    }
    std::printf("\n");
    return 0;
  }
  std::fprintf(stderr, "usage: %s parse <root> <signers> <repeat> | memory <objects|documents> <root> <signers> |"
               " search <root> <repeat>\n", argv[0]);
  return 2;
}
