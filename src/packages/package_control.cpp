// Control files on disk (PELK/control of a package file or a sources folder) and the package
// edits: versions, package UUID, name prefixes, dependencies, scripts.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "crypto/digest.h"
#include "crypto/random_bytes.h"
#include "packages/confined_paths.h"
#include "packages/control_records.h"
#include "packages/package.h"
#include "packages/sources_lock.h"
#include "packages/zip_progress.h"

namespace rz::packages {

// Takes only the first record the text parses to as a packages index and sets the attributes from
// it, so any further records are ignored. Returns false, with no attribute set, when the text
// gives no record or the first record is not a document.
bool PelkPackage::ReadControlText(std::string_view text, bool) {
  JsonDoc records = PackagesIndexToDocArray(text, "", "", "", nullptr);
  if (records.Count() == 0 || !records.Value(0).IsDocument()) return false;
  SetAttributesFromDoc(records.Value(0));
  return true;
}

// Clears everything first, so attributes from an earlier load cannot survive into a control that
// lacks them.
bool PelkPackage::LoadFromControlText(std::string_view text) {
  ClearAll();
  return ReadControlText(text);
}

// Starts from an empty package, so a read that fails leaves nothing of a former package behind.
bool PelkPackage::LoadFromPath(const std::string& path, bool calcMd5, bool extra) {
  ClearAll();
  return ReadControlFromPath(path, calcMd5, extra);
}

// The sources folder wins over the package file when both exist. A remembered path whose file or
// folder is gone is skipped, and an empty string means neither is on disk.
std::string PelkPackage::GetPackagePath() const {
  if (!sourcesPath_.empty() && DirectoryExists(sourcesPath_)) return sourcesPath_;
  if (!localPath_.empty() && FileExists(localPath_)) return localPath_;
  return std::string();
}

// An empty argument falls back to the package's own path. A file is read as an archive and a
// folder through its PELK/control. isDir is only tested when the path is not a file, so exactly
// one branch applies.
bool PelkPackage::ReadControlFromPath(const std::string& pathArg, bool calcMd5, bool extra) {
  std::string path = pathArg.empty() ? GetPackagePath() : pathArg;
  bool isFile = FileExists(path), isDir = !isFile && DirectoryExists(path);
  std::string control;
  bool found = false;
  if (isFile) {
    found = ReadZipEntry(path, "PELK/control", control);
  } else if (isDir && FileExists(MakePath({path, "PELK/control"}))) {
    control = FileToString(MakePath({path, "PELK/control"}));
    found = true;
  }
  // With no control found, the package loses its size, file name and both paths, so it no longer
  // points at the location that failed.
  if (!found) {
    RemoveAttributes({"size", "filename"});
    localPath_.clear();
    sourcesPath_.clear();
    return false;
  }
  // The attributes come from the control first. For a file, the md5sum, size and filename set
  // below then overwrite whatever the control carried.
  bool result = ReadControlText(control, extra);
  if (isFile) {
    // Hashing the whole file is optional. Otherwise the MD5 is taken from the file name, which
    // gives an empty value when the name has no MD5 part.
    SetMd5sum(calcMd5 ? crypto::TryHashFile(path, crypto::HashAlgorithm::Md5) : Md5FromPackageFilename(path));
    struct stat info {};
    // A failed stat records a size of 0 rather than failing the load.
    SetSize(stat(path.c_str(), &info) == 0 ? info.st_size : 0);
    SetFilename(std::filesystem::path(path).filename().string());
    localPath_ = AbsolutePath(path);
  } else {
    RemoveAttributes({"size", "filename"});
    localPath_.clear();
    sourcesPath_ = AbsolutePath(path);
  }
  return result;
}

// Returns the package as it was on disk before the write. It returns null both when the text is
// unchanged and nothing is written, and when no former control could be read.
PelkPackagePtr PelkPackage::SaveControlToPath(const std::string& pathArg, bool overwrite) {
  std::string path = pathArg.empty() ? GetPackagePath() : pathArg;
  if (path.empty())
    throw EPelkException("Needs a pelk package directory root or PelkPackage filename to save control to");
  // Tested on the path as given, before it is made absolute: a trailing '/' marks a path meant as
  // a folder even when that folder does not exist yet.
  bool trailingSlash = path.back() == '/';
  path = AbsolutePath(path);
  // The former control is loaded into a separate package, so this one's attributes stay untouched.
  // If nothing can be read there, old is reset to null.
  PelkPackagePtr old = Create("", "0", "base");
  if (!old->LoadFromPath(path, false, false)) old.reset();
  std::string text = AsControlText(false, false);
  // Both sides are compared as generated control text. A file whose text differs only in layout,
  // but yields the same attributes, therefore counts as unchanged.
  bool changed = !old || old->AsControlText(false, false) != text;
  // Without overwrite, only an existing control that differs is refused. An identical control, or
  // none at all, passes.
  if (!overwrite && old && changed) throw EPelkException("control file already exist in PELK file " + path);
  // Cleared even when nothing is written, since the disk then already matches the attributes.
  modified_ = false;
  if (!changed) return nullptr;
  // An existing folder, or a path ending in '/', is written as a sources folder. Any other path is
  // treated as an existing package archive, and the control entry is added to it.
  if (DirectoryExists(path) || trailingSlash) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw EPelkException("Unable to create directory " + path + ": " + error.message());
    // The folder is the caller's, PELK and the control are the package's: a link in their place
    // would have the control written over a file elsewhere.
    MakeFoldersBelow(path, "PELK");
    FolderLock lock = LockSourcesFolder(path);  // a signing replaces the control too
    WriteFileBelow(path, "PELK/control", text);
    // The path is only recorded when none is set, so saving a copy elsewhere does not move a
    // package that already has a location.
    if (sourcesPath_.empty()) sourcesPath_ = path;
  } else {
    ZipWriter writer = ZipWriter::OpenExisting(path, {"PELK/control"});
    writer.SetProgressHooks(ZipProgressFor(NewNotification("Zip write"), "Zip write"));
    writer.AddBytes("PELK/control", text);
    writer.Commit();
    if (localPath_.empty()) localPath_ = path;
  }
  return old;
}

std::string PelkPackage::GetUpstreamVersion() const {
  return VersionToString(GetParsedVersion(), {VersionPart::Build});
}

// The build part of the current version is copied onto the parsed upstream text before it is
// stored, so only the upstream part changes unless increment is asked for.
void PelkPackage::SetUpstreamVersion(std::string_view text, bool increment) {
  Version version = ParseVersion(text);
  SetVersionBuild(version, GetVersionBuild(GetParsedVersion()));
  SetVersion(VersionToString(version));
  if (increment) IncrementVersion();
}

void PelkPackage::IncrementVersion() {
  Version version = GetParsedVersion();
  SetVersion(VersionToString(IncrementVersionPart(version, VersionPart::Unknown)));
}

// A fresh lowercase random UUID replaces any present one, and is also returned to the caller.
std::string PelkPackage::GeneratePackageUUID() {
  std::string uuid = crypto::RandomUuid(GuidStyle::Lower);
  SetPackageUUID(uuid);
  return uuid;
}

// The prefix is everything before the first dash, and a name without a dash is never changed. A
// non-empty oldPrefix restricts the change to names carrying that prefix. Example with new prefix
// xyz: abc-tool becomes xyz-tool and returns true, while xyz-tool is left as it is and returns
// false.
bool ReplaceNamePrefix(std::string& name, std::string_view newPrefix, std::string_view oldPrefix) {
  size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  std::string_view prefix = std::string_view(name).substr(0, dash);
  if (prefix == newPrefix || (!oldPrefix.empty() && prefix != oldPrefix)) return false;
  name = std::string(newPrefix) + name.substr(dash);
  return true;
}

bool PelkPackage::ChangePrefix(std::string_view newPrefix, bool changeDependencies) {
  std::string name = GetPackage();
  std::string section = GetSection();
  bool changed = false;
  // Names in the host, profile and unit sections keep their prefix, though their dependencies can
  // still be renamed below.
  if (section != "host" && section != "profile" && section != "unit") changed = ReplaceNamePrefix(name, newPrefix);
  // The dependency pass is written first in the expression, so short-circuiting never skips it
  // after the name has already changed.
  if (changeDependencies) changed = ChangeDependenciesPrefix(newPrefix) || changed;
  if (changed) SetPackage(name);
  return changed;
}

bool PelkPackage::ChangeDependenciesPrefix(std::string_view newPrefix) {
  bool changed = false;
  // depends and conflicts are treated alike. A list is written back only when at least one item in
  // it was actually renamed.
  for (const char* attribute : {"depends", "conflicts"}) {
    std::vector<std::string> items = GetStrListAttribute(attribute);
    std::vector<std::string> renamed = items;
    for (std::string& item : renamed) ReplaceNamePrefix(item, newPrefix);
    if (renamed != items) {
      SetStrListAttribute(attribute, renamed);
      changed = true;
    }
  }
  return changed;
}

namespace {

// Appends each listed item the target lacks, keeping the target's order and skipping duplicates.
// It then drops from the opposite list every item the target now holds, so no name is both a
// dependency and a conflict. Example: depends {a}, conflicts {b, c}, adding {b, a} to depends
// gives depends {a, b} and conflicts {c}.
void AddItems(PelkPackage& package, const char* to, const char* from, const std::vector<std::string>& list) {
  std::vector<std::string> target = package.GetStrListAttribute(to);
  for (const std::string& item : list)
    if (std::find(target.begin(), target.end(), item) == target.end()) target.push_back(item);
  std::vector<std::string> other = package.GetStrListAttribute(from);
  std::erase_if(other, [&](const std::string& item) { return std::find(target.begin(), target.end(), item) != target.end(); });
  package.SetStrListAttribute(to, target);
  package.SetStrListAttribute(from, other);
}

// Every occurrence of a listed item is dropped. Listed names that are absent are ignored.
void RemoveItems(PelkPackage& package, const char* from, const std::vector<std::string>& list) {
  std::vector<std::string> items = package.GetStrListAttribute(from);
  std::erase_if(items, [&](const std::string& item) { return std::find(list.begin(), list.end(), item) != list.end(); });
  package.SetStrListAttribute(from, items);
}

}  // namespace

void PelkPackage::AddDepends(const std::vector<std::string>& list) { AddItems(*this, "depends", "conflicts", list); }
void PelkPackage::RemoveDepends(const std::vector<std::string>& list) { RemoveItems(*this, "depends", list); }
void PelkPackage::AddConflicts(const std::vector<std::string>& list) { AddItems(*this, "conflicts", "depends", list); }
void PelkPackage::RemoveConflicts(const std::vector<std::string>& list) { RemoveItems(*this, "conflicts", list); }

// With neither a sources folder nor a package file on disk, only the script attribute can answer.
// If that attribute is empty too, EPelkBadSetup is thrown instead of returning false.
bool PelkPackage::HasScript(PackageScript script) const {
  const std::string& fileName = PackageScriptFileNames()[static_cast<size_t>(script)];
  if (!DirectoryExists(sourcesPath_) && !FileExists(localPath_)) {
    if (!GetScriptContent(script).empty()) return true;
    throw EPelkBadSetup("Unable to determine if this package has the " + fileName +
                        " file. No sources, no local package and no script attribute");
  }
  if (HasFile(fileName)) return true;
  // A folder on a file system that ignores case would run Setup.py as the setup script.
  if (DirectoryExists(sourcesPath_)) {
    // Only the top level of the sources folder is listed, and only entries that exist as files
    // count.
    DirectoryListing listing(sourcesPath_);
    while (const dirent* entry = listing.Next())
      if (SameTextAscii(entry->d_name, fileName) && FileExists(MakePath({sourcesPath_, entry->d_name}))) return true;
  }
  return false;
}

}  // namespace rz::packages
