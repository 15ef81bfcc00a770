// Sources folders walked in directory order, links followed but never round a loop.
#include "packages/source_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/text/c_locale.h"

namespace rz::packages {

// Each name is compared with the whole relative path, so ".git" drops only a top-level entry of
// that name, not "lib/.git", and the "__pycache__/..." names match only at the top of the tree.
const std::vector<std::string>& DefaultPackageExcludes() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{".svn", ".git", "setup.pyc", "update_package.pyc", "__pycache__/setup.cpython-39.pyc",
                               "__pycache__/update_package.cpython-39.pyc"}; });
}

const std::vector<std::string>& DefaultPackageExcludeMasks() {
  static constinit ForkSafeLazy<const std::vector<std::string>> masks;
  return masks.Get();
}

bool IsExcludedPath(const std::string& path, const std::vector<std::string>& masks,
                    const std::vector<std::string>& names) {
  // Names ignore ASCII case: the same rule drops entries from an archive being signed and leaves
  // them out of its manifest, and a name such as .GIT is .git wherever case is not kept.
  for (const std::string& name : names)
    if (SameTextAscii(path, name)) return true;
  for (const std::string& mask : masks)
    if (MaskMatches(mask, path, FNM_NOESCAPE)) return true;
  return false;
}

// A folder that cannot be stat'ed also returns false, so a vanished or unreadable folder is never
// descended into. An identity that is already present makes emplace fail, and that failure is what
// stops a loop.
bool TreeGuard::Enter(const std::string& dir) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return false;
  return open_.emplace(info.st_dev, info.st_ino).second;
}

// The folder is found by its identity at the time of leaving. If stat fails now, the pair stays in
// the set and that folder is refused later on this walk.
void TreeGuard::Leave(const std::string& dir) {
  struct stat info {};
  if (stat(dir.c_str(), &info) == 0) open_.erase({info.st_dev, info.st_ino});
}

// stat follows links, so a link counts as what it points to. A broken link keeps both flags false:
// it is neither file nor folder here.
std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::vector<DirEntry> entries;
  DirectoryListing listing(dir);
  while (const dirent* item = listing.Next()) {
    DirEntry entry;
    entry.name = item->d_name;
    struct stat info {};
    if (stat(MakePath({dir, entry.name}).c_str(), &info) == 0) {
      entry.isDirectory = S_ISDIR(info.st_mode);
      entry.isFile = S_ISREG(info.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

void ListFilesGuarded(std::vector<std::string>& list, const std::string& dir, bool recursive,
                      const std::string& prefix, TreeGuard& guard) {
  for (const DirEntry& entry : ListDirectory(dir)) {
    // The name goes in before the folder's contents, so a folder precedes its entries. A folder
    // already on the way down is listed by name but not entered.
    list.push_back(prefix + entry.name);
    if (entry.isDirectory && recursive) {
      std::string sub = MakePath({dir, entry.name});
      if (!guard.Enter(sub)) continue;
      ListFilesGuarded(list, sub, true, prefix + entry.name + "/", guard);
      guard.Leave(sub);
    }
  }
}

void AddDirGuarded(std::vector<std::string>& added, ZipWriter& zip, const std::string& dir, const std::string& rootDir,
                   const std::vector<std::string>& masks, const std::vector<std::string>& names, TreeGuard& guard) {
  for (const DirEntry& entry : ListDirectory(dir)) {
    std::string full = MakePath({dir, entry.name});
    // The cut assumes `full` begins with rootDir plus one separator. For example, rootDir
    // "/src/pkg" and full "/src/pkg/lib/a.py" give "lib/a.py".
    std::string rel = full.substr(rootDir.size() + 1);
    if (entry.isFile) {
      if (IsExcludedPath(rel, masks, names)) continue;
      zip.AddFile(rel, full, IsStoredExtension(rel));
      // Files are recorded by full path, folders by relative name.
      added.push_back(full);
    } else if (entry.isDirectory) {
      // An excluded folder is skipped with everything below it, and so is a folder reached again
      // through a link.
      if (IsExcludedPath(rel, masks, names) || !guard.Enter(full)) continue;
      std::vector<std::string> below;
      AddDirGuarded(below, zip, full, rootDir, masks, names, guard);
      guard.Leave(full);
      // A folder gets its own entry only when nothing below it was added, because it is empty or
      // all its content is excluded. Otherwise the paths of its files imply it.
      if (below.empty()) {
        zip.AddFolder(rel + "/");
        added.push_back(rel);
      } else {
        added.insert(added.end(), below.begin(), below.end());
      }
    }
  }
}

}  // namespace

void ListFiles(std::vector<std::string>& list, const std::string& dir, bool recursive, const std::string& prefix) {
  list.clear();
  TreeGuard guard;
  // The starting folder is entered first, so a link below it that leads back to it is not
  // followed.
  guard.Enter(dir);
  ListFilesGuarded(list, dir, recursive, prefix, guard);
}

void AddDirToZip(std::vector<std::string>& added, ZipWriter& zip, const std::string& dir, const std::string& rootDir,
                 const std::vector<std::string>& masks, const std::vector<std::string>& names) {
  TreeGuard guard;
  guard.Enter(dir);
  AddDirGuarded(added, zip, dir, rootDir, masks, names, guard);
}

std::string ZipDirectory(std::vector<std::string>& added, const std::string& zipFile, const std::string& dir,
                         const std::vector<std::string>& masks, const std::vector<std::string>& names,
                         const ZipProgressHooks& hooks) {
  std::string root = dir;
  // A trailing slash is dropped so that the relative-name cut lands right after the separator:
  // "/src/pkg/" becomes "/src/pkg". A lone "/" is kept.
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  ZipWriter writer = ZipWriter::Create(zipFile, true);
  writer.SetProgressHooks(hooks);
  AddDirToZip(added, writer, root, root, masks, names);
  // The MD5 is read only after the commit.
  writer.Commit();
  return writer.Md5();
}

}  // namespace rz::packages
