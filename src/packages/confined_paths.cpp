// Paths below a root folder reached without following any link.
#include "packages/confined_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "packages/package_errors.h"

namespace rz::packages {
namespace {

// Splits "a/b/c" into its non-empty components.
std::vector<std::string> Components(const std::string& rel) {
  // Empty parts are dropped, so "a//b/" gives {"a", "b"} and "" gives none. The loop runs up to
  // rel.size() inclusive, so the last part is flushed without a trailing slash.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos = 0; pos <= rel.size(); ++pos) {
    if (pos == rel.size() || rel[pos] == '/') {
      if (pos > start) parts.push_back(rel.substr(start, pos - start));
      start = pos + 1;
    }
  }
  return parts;
}

// O_NOFOLLOW and O_DIRECTORY make the open fail when name is a link or not a folder. That leaves
// an invalid descriptor, with errno set to ELOOP or ENOTDIR for callers to inspect.
UniqueFd OpenFolder(int at, const char* name) {
  return UniqueFd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Each entry is appended before its folder is entered, which puts folders before their content.
// Because fstatat does not follow links, a link is listed with neither flag set and is never
// entered.
void ListLevel(int folder, const std::string& prefix, std::vector<BelowEntry>& out) {
  DirectoryListing listing(folder);
  while (const dirent* item = listing.Next()) {
    struct stat info {};
    if (fstatat(folder, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    BelowEntry entry{prefix + item->d_name, S_ISDIR(info.st_mode), S_ISREG(info.st_mode)};
    out.push_back(entry);
    if (entry.isFolder)
      if (UniqueFd sub = OpenFolder(folder, item->d_name)) ListLevel(sub.Get(), entry.rel + "/", out);
  }
}

}  // namespace

UniqueFd OpenFileBelow(const std::string& root, const std::string& rel) {
  std::string leaf;
  UniqueFd folder = OpenParentBelow(root, rel, leaf);
  if (!folder || leaf.empty()) return UniqueFd();
  // O_NONBLOCK: a FIFO put in the file's place must not hang the open.
  UniqueFd file(openat(folder.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The type is checked on the descriptor actually opened, not on the name, so only a regular file
  // is ever returned.
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  return file;
}

bool DirectoryBelow(const std::string& root, const std::string& rel) { return OpenFolderBelow(root, rel).Valid(); }

bool RemoveFileBelow(const std::string& root, const std::string& rel) {
  std::string leaf;
  UniqueFd folder = OpenParentBelow(root, rel, leaf);
  if (!folder) {
    // A missing folder on the way means the file is not there; any other failure to reach the
    // parent counts as something in the path.
    if (errno == ENOENT) return false;
    throw EPelkException("Unable to delete " + root + "/" + rel + ": a link or a file is in its path");
  }
  // unlinkat with no flags removes a link itself and never its target, and it refuses folders.
  if (unlinkat(folder.Get(), leaf.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw EPelkException("Unable to delete " + root + "/" + rel + ": " + std::strerror(errno));
}

void MakeFoldersBelow(const std::string& root, const std::string& rel, std::vector<std::string>* created) {
  // The root itself is opened without O_NOFOLLOW; only the components below it are confined.
  UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw EPelkException("Unable to open folder " + root + ": " + std::strerror(errno));
  std::string done;
  for (const std::string& part : Components(rel)) {
    done += (done.empty() ? "" : "/") + part;
    bool made = false;
    // An existing component is accepted here; opening it next with O_NOFOLLOW rejects it if it is
    // a link or a file.
    if (mkdirat(folder.Get(), part.c_str(), 0755) == 0)
      made = true;
    else if (errno != EEXIST)
      throw EPelkException("Unable to create directory " + root + "/" + done + ": " + std::strerror(errno));
    UniqueFd next = OpenFolder(folder.Get(), part.c_str());
    if (!next)
      throw EPelkException("Unable to create directory " + root + "/" + done + ": " +
                           (errno == ELOOP || errno == ENOTDIR ? "a file or link is in the way" : std::strerror(errno)));
    // Only the folders this call made are reported: for "a/b" where a already exists, created
    // receives "a/b" alone.
    if (made && created) created->push_back(done);
    folder = std::move(next);
  }
}

bool FoldersCanBeMadeBelow(const std::string& root, const std::string& rel) {
  UniqueFd folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& part : Components(rel)) {
    if (!folder) return false;
    UniqueFd next = OpenFolder(folder.Get(), part.c_str());
    if (!next) return errno == ENOENT;  // the rest is made below a missing one
    folder = std::move(next);
  }
  // With no components, for example when rel is empty, this reports only whether the root opened.
  return folder.Valid();
}

std::vector<BelowEntry> ListBelow(const std::string& root) {
  std::vector<BelowEntry> entries;
  if (UniqueFd folder{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) ListLevel(folder.Get(), "", entries);
  return entries;
}

}  // namespace rz::packages
