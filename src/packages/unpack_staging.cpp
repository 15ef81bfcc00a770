// Unpacking into a folder that already holds files: all or nothing, the former files kept.
#include "packages/unpack_staging.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/exception_message.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "packages/confined_paths.h"
#include "packages/package_errors.h"

namespace rz::packages {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw EPelkCorruptedFiles(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

// Trailing slashes are trimmed, but a lone "/" is kept, so that filename() is not empty. The
// staging folder is a hidden sibling of the target: for "/data/pkg/" the pattern is
// "/data/.pkg-unpack-XXXXXX". Being beside the target keeps every later move a rename within one
// file system.
UnpackStaging::UnpackStaging(std::string targetDir) : target_(std::move(targetDir)) {
  while (target_.size() > 1 && target_.back() == '/') target_.pop_back();
  std::filesystem::path target(target_);
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + "-unpack-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX of `pattern` in place, so after it succeeds `pattern` holds the
  // path of the folder it made.
  if (!mkdtemp(pattern.data())) Fail("Unable to make a staging folder beside", target_, errno);
  root_ = pattern;
  for (const char* sub : {"new", "old"})
    if (mkdir(MakePath({root_, sub}).c_str(), 0700) != 0) Fail("Unable to make a staging folder", root_, errno);
}

// The whole staging tree goes, "old" included. After a successful MoveIntoPlace this discards the
// replaced files. After a failure Undo has already renamed them back.
UnpackStaging::~UnpackStaging() { RemoveTree(root_); }

std::string UnpackStaging::NewDir() const { return MakePath({root_, "new"}); }

void UnpackStaging::EnsureFolder(const std::string& rel) {
  try {
    MakeFoldersBelow(target_, rel, &createdFolders_);
  } catch (const EPelkCorruptedFiles&) {
    throw;
  } catch (const std::exception& failure) {
    throw EPelkCorruptedFiles(std::string("Unable to unpack into ") + target_ + ": " + std::string(MessageOf(failure)));
  }
}

// When something is at the destination and it is not a folder, it is first renamed into old/<rel>
// and the new file is then renamed over the now-empty name. The pair goes into moved_ only once
// both renames worked, so Undo never touches a move that did not finish.
void UnpackStaging::MoveFile(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos) EnsureFolder(rel.substr(0, slash));
  std::string dest = MakePath({target_, rel});
  struct stat info {};
  bool kept = false;
  if (lstat(dest.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) Fail("Unable to replace folder", dest, EISDIR);
    std::string old = MakePath({root_, "old", rel});
    // This can raise std::filesystem_error. MoveIntoPlace's catch-all still undoes the earlier
    // moves before passing it on.
    std::filesystem::create_directories(std::filesystem::path(old).parent_path());
    if (rename(dest.c_str(), old.c_str()) != 0) Fail("Unable to set aside", dest, errno);
    kept = true;
  }
  if (rename(MakePath({NewDir(), rel}).c_str(), dest.c_str()) != 0) {
    int error = errno;
    // The former file is put back before raising, because this move is not in moved_ and Undo
    // would not restore it. errno is saved first because this rename may overwrite it.
    if (kept) rename(MakePath({root_, "old", rel}).c_str(), dest.c_str());
    Fail("Unable to move into place", dest, error);
  }
  moved_.emplace_back(rel, kept);
}

// Names are handled in the given order, so a folder must come before its contents. Trailing
// slashes are dropped, so "a/" and "a" name the same folder.
void UnpackStaging::MoveIntoPlace(const std::vector<std::string>& names) {
  try {
    for (const std::string& name : names) {
      std::string rel = name;
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      struct stat info {};
      if (lstat(MakePath({NewDir(), rel}).c_str(), &info) != 0) continue;  // removed after unpacking
      if (S_ISDIR(info.st_mode))
        EnsureFolder(rel);
      else
        MoveFile(rel);
    }
  } catch (...) {
    Undo();
    throw;
  }
  // The moves are final now. Emptying both lists means nothing that was done here is recorded for
  // undoing.
  moved_.clear();
  createdFolders_.clear();
}

// Moves are undone newest first: each placed file is unlinked and, when a former one was kept,
// that file is renamed back. Folders are then removed newest first, so children go before their
// parents. rmdir only removes empty folders, so a created folder that still holds other files
// stays.
void UnpackStaging::Undo() noexcept {
  for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
    std::string dest = MakePath({target_, it->first});
    unlink(dest.c_str());
    if (it->second) rename(MakePath({root_, "old", it->first}).c_str(), dest.c_str());
  }
  for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it)
    rmdir(MakePath({target_, *it}).c_str());
  moved_.clear();
  createdFolders_.clear();
}

}  // namespace rz::packages
