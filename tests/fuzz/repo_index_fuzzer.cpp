// A repository's unpacked index file of arbitrary bytes, read in both forms the way a repository
// reads it, then looked up, filtered and searched: nothing may crash, hang or overrun, and both
// forms keep the same entries when the text has no CR.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "packages/control_records.h"
#include "common/exceptions.h"
#include "packages/repo.h"

namespace {

// One cache root for the whole run, named by the process so that runs side by side never meet,
// and removed when the run ends.
struct CacheRoot {
  CacheRoot() {
    char pattern[] = "/tmp/repo_index_fuzzer.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path = pattern;
    std::filesystem::create_directory(path + "/.PackagesContent");
  }
  ~CacheRoot() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& CacheRootPath() {
  static const CacheRoot root;
  return root.path;
}

rz::packages::PelkRepoPtr MakeRepo() {
  rz::packages::PelkRepoPtr repo = rz::packages::PelkRepo::Create("http://127.0.0.1:9/repo", false);
  repo->SetName("fuzz");
  repo->SetLocalRootPath(CacheRootPath());
  // No signers: every entry stays, so the lookups below see all that was parsed.
  repo->SetOnGetSignersCAStore([] { return rz::crypto::X509StorePtr(); });
  return repo;
}

// The text of the first line, which doubles as the search keywords and the package name asked for.
std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n')).substr(0, 64)); }

template <typename Call>
void Guarded(Call call) {
  try {
    call();
  } catch (const rz::EPelkException&) {
    // A malformed attribute (an OS condition, say) is refused with the package error.
  }
}

void LookUp(rz::packages::PelkRepo& repo, const std::string& word, bool withDocs) {
  rz::packages::PackageRequest request;
  request.package = word;
  request.ignorePrefix = true;
  request.architectures = {"x64"};
  request.osConditions.push_back({"debian", {"12"}, true, {}, true});
  Guarded([&] { repo.FilterPackages(request); });
  Guarded([&] { repo.FindPackageEntry(word, nullptr); });
  Guarded([&] { repo.FindPackageEntryByUUID(word); });
  rz::packages::PelkRepo::SearchOptions options;
  for (bool useRegex : {false, true}) {
    options.keywords = word;
    options.useRegex = useRegex;
    options.markNewest = useRegex;
    options.olderOnly = !useRegex;
    options.depends = {word};
    Guarded([&] { repo.Search(options); });
    if (withDocs) Guarded([&] { repo.SearchDoc(options); });
  }
  if (!withDocs) return;
  rz::JsonDoc found;
  Guarded([&] { repo.GetFilteredPackagesDoc(request, found); });
  Guarded([&] { repo.FindPackageEntryDoc(word, found, &request); });
  Guarded([&] { repo.FindPackageEntryByUUIDDoc(word, found); });
  std::string version;
  Guarded([&] { repo.FindNewestVersion(word, version); });
  Guarded([&] { repo.GetPackagesByName(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rz::packages::PelkRepoPtr repo = MakeRepo();
  {
    std::ofstream out(repo->GetPackagesContentFilename(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  repo->ReadAndParsePackagesIndex();
  repo->ReadAndParsePackagesIndexDoc();
  size_t objects = repo->GetPackages()->Length();
  // An empty document index is read again from the server on its next use: left alone here.
  size_t documents = rz::packages::PackagesIndexToDocArray(text, "", "", "", nullptr).Count();
  bool withDocs = documents > 0;
  if (withDocs && repo->GetPackagesDoc()->Count() != documents) std::abort();
  if (text.find('\r') == std::string_view::npos && documents != objects) std::abort();
  LookUp(*repo, FirstLine(text), withDocs);
  return 0;
}
