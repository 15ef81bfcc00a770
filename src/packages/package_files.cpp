// Package files: entries read from the archive, the certificate and icon, building a package
// file from its sources folder.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/ascii.h"
#include "common/text/text_shape.h"
#include "common/zip/zip_extract.h"
#include "packages/confined_paths.h"
#include "packages/package.h"
#include "packages/source_tree.h"
#include "packages/zip_progress.h"

namespace rz::packages {

// data is cleared first, so a missing entry leaves it empty. False means only that the entry is
// absent; errors from opening or reading the archive are not caught here.
bool ReadZipEntry(const std::string& zipFile, std::string_view entryName, std::string& data) {
  data.clear();
  ZipReader reader = ZipReader::OpenFile(zipFile);
  int64_t index = reader.Locate(entryName);
  if (index < 0) return false;
  data = reader.Read(static_cast<uint64_t>(index));
  return true;
}

// A missing entry gives an empty string, just as an empty entry does.
std::string ReadZipEntryText(const std::string& zipFile, std::string_view entryName) {
  std::string text;
  ReadZipEntry(zipFile, entryName, text);
  return text;
}

// Extracts only entries whose name equals entryName with ASCII case ignored. Returns the path of
// the first file written, or an empty string when nothing matched.
std::string ExtractZipEntry(const std::string& zipFile, std::string_view entryName, const std::string& destDir) {
  ZipExtractOptions options;
  options.filter = [&](const std::string& name) { return SameTextAscii(name, entryName); };
  std::vector<std::string> written = ExtractZip(zipFile, destDir, options);
  return written.empty() ? std::string() : MakePath({destDir, written.front()});
}

// Uses the package's own notification factory when one is set, and the global factory otherwise.
std::shared_ptr<ProgressNotification> PelkPackage::NewNotification(const std::string& title) const {
  ProgressNotifications& factory = notifications_ ? *notifications_ : GlobalProgressNotifications();
  return factory.NewNotification(title, "", -1);
}

// A package file on disk is preferred over archive bytes held in memory. Null means neither is
// available, and the caller owns the returned reader.
std::unique_ptr<ZipReader> PelkPackage::OpenZipForReading() const {
  if (FileExists(localPath_)) return std::make_unique<ZipReader>(ZipReader::OpenFile(localPath_));
  if (!zipContent_.empty()) return std::make_unique<ZipReader>(ZipReader::OpenMemory(zipContent_));
  return nullptr;
}

// The sources folder is checked first. The archive lookup uses the exact name, and any exception
// while opening or locating counts as not found.
bool PelkPackage::HasFile(const std::string& name) const {
  if (DirectoryExists(sourcesPath_) && FileExists(MakePath({sourcesPath_, name}))) return true;
  try {
    std::unique_ptr<ZipReader> zip = OpenZipForReading();
    return zip && zip->Locate(name) >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// When the package file exists, only its certificate entry is read, and a read error gives an
// empty string. The sources folder is tried only when there is no package file.
std::string PelkPackage::GetCertificateText() const {
  if (FileExists(localPath_)) {
    try {
      return ReadZipEntryText(localPath_, "PELK/certificate.crt");
    } catch (const std::exception&) {
      return std::string();
    }
  }
  std::string file = MakePath({sourcesPath_, "PELK/certificate.crt"});
  return !sourcesPath_.empty() && FileExists(file) ? FileToString(file) : std::string();
}

// For a package file, the certificate is extracted into a new unique temporary folder and that
// extracted path is returned. For sources, the folder's own file is returned in place, not a copy.
std::string PelkPackage::GetCertificateFile() const {
  if (FileExists(localPath_)) {
    try {
      std::string dir = GetUniqueTempName("", "", true, true);
      return ExtractZipEntry(localPath_, "PELK/certificate.crt", dir);
    } catch (const std::exception&) {
      return std::string();
    }
  }
  std::string file = MakePath({sourcesPath_, "PELK/certificate.crt"});
  return !sourcesPath_.empty() && FileExists(file) ? file : std::string();
}

void PelkPackage::UpdateIconSha256sum(const Manifest& manifest) {
  // Found as a package file's reader finds its icon: by the name it is unpacked to, the case of
  // ASCII letters ignored.
  auto icon = std::find_if(manifest.begin(), manifest.end(),
                           [](const ManifestLine& line) { return SameTextAscii(line.path, "PELK/icon.png"); });
  // When the manifest has no icon line, the attribute is cleared rather than keeping a former
  // hash.
  SetIconSha256sum(icon == manifest.end() ? std::string() : icon->hash);
}

// Drops the signature attributes, then the signature files of the sources folder, and finally any
// archive bytes held in memory.
void PelkPackage::RemoveSignature() {
  RemoveAttributes({"signer", "signer_fingerprint", "signature", "signature_date", "signed_attributes"});
  if (DirectoryExists(sourcesPath_)) {
    // Deleted in the folder itself: a PELK folder that is a link is not followed elsewhere.
    for (const char* name : {"PELK/manifest.sha256", "PELK/signature.sha256", "PELK/certificate.crt"})
      RemoveFileBelow(sourcesPath_, name);
  }
  ClearZipContent();
}

namespace {

// A path that cannot be stat'ed counts as 0 bytes.
int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

std::string ArchitecturesText() { return JoinTexts(ValidArchitectures(), ","); }

}  // namespace

std::string PelkPackage::BuildPackage(const std::string& targetDir, const std::vector<std::string>& excludeNames,
                                      const std::vector<std::string>& excludeMasks) {
  // Cleared first, so any check below that throws leaves the package without a package file path.
  localPath_.clear();
  std::string package = GetPackage();
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Error building package " + package + ": There is no sources path");
  if (!DirectoryExists(MakePath({sourcesPath_, "PELK"})))
    throw EPelkNotSourcesDirPackage("Error building package " + package + ": There is no PELK directory in " +
                                    sourcesPath_);
  if (!FileExists(MakePath({sourcesPath_, "PELK/control"})))
    throw EPelkNotSourcesDirPackage("Error building package " + package +
                                    ": There is no control file in PELK directory " + MakePath({sourcesPath_, "PELK"}));
  // Called only to parse the version; its result is discarded.
  GetParsedVersion();
  if (!HasValidArchitecture()) throw EPelkBadControl("Architecture should be one of (" + ArchitecturesText() + ")");
  SetFilename(MakePackageFilename(false));
  // Without a target folder, the package file goes into the parent of the sources folder.
  std::string target = targetDir.empty() ? AbsolutePath(MakePath({sourcesPath_, ".."})) : targetDir;
  if (!DirectoryExists(target)) throw EPelkException("Bad directory " + target + " for package " + package + " build");
  localPath_ = AbsolutePath(MakePath({target, GetFilename()}));
  // The archive is written beside the target and renamed over it once complete: a failed or
  // cancelled build leaves a former package of that name as it was.
  std::vector<std::string> added;
  std::shared_ptr<ProgressNotification> notification = NewNotification("Building package " + localPath_);
  // ZipDirectory returns the new archive's MD5, which becomes the md5sum. The default exclude
  // lists apply only when the caller passes empty ones.
  std::string md5 = ZipDirectory(added, localPath_, sourcesPath_,
                                 excludeMasks.empty() ? DefaultPackageExcludeMasks() : excludeMasks,
                                 excludeNames.empty() ? DefaultPackageExcludes() : excludeNames,
                                 ZipProgressFor(notification, "Zip write"));
  // Archive bytes held in memory belong to an earlier archive and are dropped.
  ClearZipContent();
  SetMd5sum(md5);
  SetSize(FileSize(localPath_));
  return localPath_;
}

// Builds an archive that holds nothing but PELK/control, and refuses any package that has a
// sources path.
std::string PelkPackage::BuildManagementPackage(const std::string& targetDir) {
  std::string package = GetPackage();
  if (!sourcesPath_.empty())
    throw EPelkException("Package " + package + " must not have local sources, can't build management package");
  GetParsedVersion();
  if (!HasValidArchitecture())
    throw EPelkBadControl("Package " + package + " (" + GetPackageUUID() + "): Architecture should be one of (" +
                          ArchitecturesText() + ")");
  SetFilename(MakePackageFilename(false));
  std::string control = AsControlText(false, false);
  // Without a target, the file goes to the user temp folder and is registered as a temporary file.
  // A file in a folder the caller chose is not registered.
  std::string target = targetDir.empty() ? GetUserTempDir() : targetDir;
  if (!DirectoryExists(target)) throw EPelkException("Bad target directory " + target + " for package build");
  localPath_ = MakePath({AbsolutePath(target), GetFilename()});
  if (targetDir.empty()) RegisterTempFile(localPath_);
  ZipWriter writer = ZipWriter::Create(localPath_);
  writer.AddBytes("PELK/control", control);
  writer.Commit();
  return localPath_;
}

}  // namespace rz::packages
