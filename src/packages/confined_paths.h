// Paths below a root folder reached without following any link, for folders whose content (and
// the manifest that names it) is not trusted.
#pragma once

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace rz::packages {

// Opens root/rel for reading, every component reached with O_NOFOLLOW: no descriptor when a
// component is missing, is a link, or the file is no regular file.
UniqueFd OpenFileBelow(const std::string& root, const std::string& rel);

// True when root/rel is a folder reached without going through a link.
bool DirectoryBelow(const std::string& root, const std::string& rel);

// Deletes the file (or link) root/rel, its folders reached without following a link: false when
// it is not there; raises when a link or a file is in its path, or when it cannot be deleted.
bool RemoveFileBelow(const std::string& root, const std::string& rel);

// Makes the folders of root/rel that are missing, appending the relative names of those it made
// to `created` when given. Raises when a component exists and is no folder, a link included.
void MakeFoldersBelow(const std::string& root, const std::string& rel, std::vector<std::string>* created = nullptr);
// True when MakeFoldersBelow(root, rel) would find no file or link in the way; nothing is made.
bool FoldersCanBeMadeBelow(const std::string& root, const std::string& rel);

// Relative names of everything below root, folders before their content; links are listed and
// never followed, and `isFolder` tells which names are real folders.
struct BelowEntry {
  std::string rel;
  bool isFolder = false;
  bool isFile = false;  // a regular file, not a link
};
std::vector<BelowEntry> ListBelow(const std::string& root);

}  // namespace rz::packages
