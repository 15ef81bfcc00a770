// A sources folder compared with a manifest, step by step: the listed files, the folder lines and
// the files the manifest does not list. Nothing here follows a link: the folder may hold links
// put there to lead the hashing, the creation of folders or the deletion of extra files outside it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "packages/manifest.h"

namespace rz::packages {

// Where the listed files are read: below root, but the names in `staged` below stagedDir, where
// new files wait to replace those of root. A merge checks the folder it would make this way
// before it changes anything.
struct SourcesView {
  std::string root;
  std::string stagedDir;
  std::set<std::string> staged;
};

// The full paths below root of the files `manifest` lists that are missing (unless
// ignoreMissing), are links or differ from their SHA-256, in manifest order.
std::vector<std::string> MismatchedFiles(const SourcesView& view, const Manifest& manifest, bool ignoreMissing);

// What becomes of a folder line whose folder is missing.
enum class MissingFolder {
  kReport,  // it is reported
  kMake,    // it is made; reported only when a file or a link stands in the way
  kProbe,   // reported only when kMake would report it; nothing is made
};
// The full paths below root of the folder lines that are no folder there, in manifest order.
std::vector<std::string> FolderFaults(const std::string& root, const Manifest& manifest, MissingFolder missing);

// The files (and links) below root that `manifest` does not list, relative to root; the
// manifest and its signature are not extra. Whatever its name, any other file is: a file that a
// killed writer left makes the folder fail its check until the next signing takes it away.
std::vector<std::string> ExtraFiles(const std::string& root, const Manifest& manifest);

}  // namespace rz::packages
