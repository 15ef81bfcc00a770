// Package files of the repository: download of an index entry's file, host packages in their
// sibling folder, and the purge of files the index no longer names.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/text/names.h"
#include "packages/repo.h"
#include "packages/repo_entry.h"

namespace rz::packages {

std::string PelkRepo::DownloadEntry(const std::string& fileName, const std::string& section, const std::string& md5) {
  std::lock_guard guard(lock_);
  std::string root = GetLocalRootPath();
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);
  // Only the local name is sanitised: the server knows the file by its own name.
  std::string local = MakePath({root, SanitizeFileName(fileName)});
  std::string url = GetRepoURL();
  bool hostFolder = section == "host" && GetName() != "pelk-host" && url.size() >= 5 &&
                    url.compare(url.size() - 5, 5, "/pelk") == 0;
  std::string address = url + (hostFolder ? "-host/" : "/") + fileName;
  DownloadFile(address, local, md5);
  struct stat st {};
  if (stat(local.c_str(), &st) != 0) throw EPelkException("Unable to download " + address);
  Log(LogLevel::Debug, "package from " + address + " stored in file " + local);
  return local;
}

std::string PelkRepo::DownloadPackage(const SuperObjectPtr& entry) {
  LogTraceScope trace("DownloadPackage");
  ObjectEntryReader reader{entry};
  return DownloadEntry(reader.Text("filename"), reader.Text("section"), reader.Text("md5sum"));
}

std::string PelkRepo::DownloadPackageDoc(const JsonDoc& entry) {
  DocEntryReader reader{entry};
  return DownloadEntry(reader.Text("filename"), reader.Text("section"), reader.Text("md5sum"));
}

void PelkRepo::PurgeObsoletePackageFiles() {
  std::lock_guard guard(lock_);
  if (!packages_ || localRootPath_.empty()) return;
  std::string root = localRootPath_;
  struct stat st {};
  if (stat(MakePath({root, "Packages"}).c_str(), &st) != 0) return;
  std::vector<std::string> named;
  for (const SuperObjectPtr& entry : packages_->Items())
    if (entry) named.push_back(LowerAscii(entry->S("filename")));
  std::sort(named.begin(), named.end());
  DirectoryListing dir(root);
  if (!dir) throw EPelkException("Unable to list " + root);
  while (const dirent* item = dir.Next()) {
    std::string name = item->d_name;
    std::string lower = LowerAscii(name);
    if (lower.size() < 5 || lower.compare(lower.size() - 5, 5, ".pelk") != 0) continue;
    std::string path = MakePath({root, name});
    // Only regular files directly in the root; a file that cannot be deleted is left.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!std::binary_search(named.begin(), named.end(), lower)) unlink(path.c_str());
  }
}

}  // namespace rz::packages
