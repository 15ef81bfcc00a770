// Sources folders: listing, the exclusion rule, and packing a folder tree into a zip archive.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packages/zip_archive.h"

namespace rz::packages {

// The default exclusions of package building and signing.
const std::vector<std::string>& DefaultPackageExcludes();
const std::vector<std::string>& DefaultPackageExcludeMasks();

// True when `path` (relative, "/" separated) equals one of `names` (ASCII case ignored) or
// matches one of `masks` ("*" crosses "/", "?" one character, [set] and [!set]; no escape;
// case-sensitive).
bool IsExcludedPath(const std::string& path, const std::vector<std::string>& masks,
                    const std::vector<std::string>& names);

struct DirEntry {
  std::string name;
  bool isDirectory = false;
  bool isFile = false;  // a regular file (links are followed)
};

// The folders already open on the way down a tree, by device and inode: a link that leads back
// into one of them is not followed again, so a looping tree still ends.
class TreeGuard {
 public:
  bool Enter(const std::string& dir);  // false when `dir` is already on the way down
  void Leave(const std::string& dir);

 private:
  std::set<std::pair<uint64_t, uint64_t>> open_;
};

// The entries of one folder in the order the folder yields them, without "." and "..".
std::vector<DirEntry> ListDirectory(const std::string& dir);

// Relative names (prefix + name) of a folder's entries, folders included; with `recursive` each
// folder's own entries follow its name.
void ListFiles(std::vector<std::string>& list, const std::string& dir, bool recursive, const std::string& prefix);

// Adds the tree below `dir` to `zip` under names relative to `rootDir`: already compressed types
// stored, the rest deflated at level 6, a folder entry only for a folder under which nothing was
// added. Appends to `added` the full paths of the files and the relative names of the folders.
void AddDirToZip(std::vector<std::string>& added, ZipWriter& zip, const std::string& dir, const std::string& rootDir,
                 const std::vector<std::string>& masks, const std::vector<std::string>& names);

// Writes a new archive of the tree below `dir` (replacing `zipFile` only once it is complete);
// returns the MD5 of the archive written.
std::string ZipDirectory(std::vector<std::string>& added, const std::string& zipFile, const std::string& dir,
                         const std::vector<std::string>& masks, const std::vector<std::string>& names,
                         const ZipProgressHooks& hooks = {});

}  // namespace rz::packages
