// Unpacking into a folder that already holds files: all or nothing, the former files kept.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rz::packages {

// A scratch folder beside the target (so that moves are renames on one file system) holding the
// newly unpacked tree and the files it replaces. MoveIntoPlace moves the new tree in; when it
// fails, or when the staging goes before it was called, the target is left exactly as it was.
class UnpackStaging {
 public:
  explicit UnpackStaging(std::string targetDir);
  UnpackStaging(const UnpackStaging&) = delete;
  UnpackStaging& operator=(const UnpackStaging&) = delete;
  ~UnpackStaging();

  // The folder to unpack into.
  std::string NewDir() const;

  // Moves each of `names` (relative, "/" separated, a folder before what it holds) from NewDir
  // into the target, replacing files of the same name. Refuses to replace a folder with a file
  // or to go through a link; on any failure every change is undone before the error goes on.
  void MoveIntoPlace(const std::vector<std::string>& names);

 private:
  void EnsureFolder(const std::string& rel);
  void MoveFile(const std::string& rel);
  void Undo() noexcept;

  std::string target_;
  std::string root_;                                 // holds "new" and "old"
  std::vector<std::string> createdFolders_;          // relative, in creation order
  std::vector<std::pair<std::string, bool>> moved_;  // relative name, whether a former file was kept
};

}  // namespace rz::packages
