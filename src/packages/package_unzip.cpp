// Package files unpacked into sources folders, sources folders removed, and stripped packages:
// the control, signature and scripts of a package without its payload.
#include <filesystem>
#include <optional>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/text_shape.h"
#include "common/zip/zip_extract.h"
#include "crypto/certificate_chain.h"
#include "packages/confined_paths.h"
#include "packages/manifest.h"
#include "packages/package.h"
#include "packages/sources_check.h"
#include "packages/sources_lock.h"
#include "packages/unpack_staging.h"

namespace rz::packages {
namespace {

const std::vector<std::string>& StrippedPackageFiles() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] {
    return std::vector<std::string>{"setup.py",          "update_package.py",     "PELK/control",
                                    "PELK/manifest.sha256", "PELK/signature.sha256", "PELK/certificate.crt",
                                    "PELK/icon.png"};
  });
}

bool IsStrippedPackageFile(const std::string& name) {
  for (const std::string& file : StrippedPackageFiles())
    if (SameTextAscii(name, file)) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& items) { return JoinTexts(items, ","); }

// The manifest of a stripped package decides which files of the sources folder are deleted and
// which folders are made: before anything is written it must be whole, name only paths inside
// the folder, and carry a signature that the certificate beside it confirms. Its text.
std::string VerifyStrippedManifest(std::string_view data, const std::string& request) {
  ZipReader reader = ZipReader::OpenMemory(data);
  auto entry = [&](const char* name) {
    int64_t index = reader.Locate(name);
    return index < 0 ? std::string() : reader.Read(static_cast<uint64_t>(index));
  };
  const std::string manifestText = entry("PELK/manifest.sha256");
  const std::string invalid = "Stripped package of " + request + ": ";
  std::optional<Manifest> manifest = ParseManifest(manifestText);
  if (!manifest) throw EPelkBadSignature(invalid + "its manifest is missing or invalid.");
  for (const ManifestLine& line : *manifest)
    if (line.path.empty() || IsUnsafePackagePath(line.path) || !SafeZipEntryName(line.path))
      throw EPelkBadSignature(invalid + "unsafe path " + line.path + " in its manifest.");
  std::optional<std::string> signature = Base64Decode(entry("PELK/signature.sha256"));
  crypto::X509CertificatesChain certificates;
  std::string reason = "no signature or certificate";
  try {
    certificates = crypto::LoadCertificatesFromPem(entry("PELK/certificate.crt"));
  } catch (const std::exception& failure) {
    reason = MessageOf(failure);
  }
  if (!signature || signature->empty() || certificates.empty() ||
      !certificates.front()->VerifySignature(manifestText, *signature, reason, true, true))
    throw EPelkBadSignature(invalid + "its manifest signature does not hold (" + reason + ").");
  return manifestText;
}

[[noreturn]] void ThrowMergeErrors(const std::vector<std::string>& bad) {
  throw EPelkCorruptedFiles("Errors in files when merging back stripped package: " + Joined(bad));
}

}  // namespace

std::string PelkPackage::UnzipPackage(const std::string& targetDirArg, crypto::PelkSignatureChecker* checker,
                                      bool ignoreMissingFiles) {
  std::string request = AsPackageRequest();
  if (localPath_.empty()) throw EPelkNotAPackage("UnzipPackage: Package " + request + " is not downloaded");
  if (!FileExists(localPath_))
    throw EPelkNotAPackage("UnzipPackage: Package " + request + " zipped file " + localPath_ + " does not exists");
  std::string targetDir = targetDirArg.empty()
                              ? GetUniqueTempName("-pelk", "", true, true)
                              : AbsolutePath(targetDirArg);
  bool created = !targetDirArg.empty() ? !std::filesystem::exists(targetDir) : true;
  {
    ZipReader reader = ZipReader::OpenFile(localPath_);
    CaselessPathSet names;
    for (uint64_t index = 0, count = reader.Count(); index < count; ++index) {
      std::string name = reader.Name(index);
      if (IsUnsafePackagePath(name))
        throw EPelkCorruptedFiles("Unzip Package " + request + ": Unsafe filename " + name + " in zip file " +
                                  localPath_ + ".");
      if (std::optional<std::string> clash = names.Add(UnpackedEntryName(name)))
        throw EPelkCorruptedFiles("Unzip Package " + request + ": Filenames " + *clash + " and " + name +
                                  " differ only by case in zip file " + localPath_ + ".");
    }
  }
  // Into a folder the caller already had, the package is unpacked beside it first and moved in
  // only once whole and checked; what it replaces is kept until then, so a failure puts back
  // every former file as it was.
  std::optional<UnpackStaging> staging;
  if (!created) staging.emplace(targetDir);
  const std::string unpackDir = staging ? staging->NewDir() : targetDir;
  try {
    std::filesystem::create_directories(unpackDir);
    std::vector<std::string> written;
    try {
      written = ExtractZip(localPath_, unpackDir);
    } catch (const EZipEntryError& failure) {
      throw EPelkCorruptedFiles("Unzip Package " + request + ": error extracting " + failure.Entry() + " of " +
                                localPath_ + " into " + targetDir + ": " + failure.Detail());
    }
    sourcesPath_ = unpackDir;
    for (const char* legacy : {"PELK/signature", "PELK/manifest.sha1"}) {
      std::string file = MakePath({unpackDir, legacy});
      if (FileExists(file)) std::filesystem::remove(file);
    }
    if (checker) CheckPackageSignature(*checker, ignoreMissingFiles, false);
    sourcesPath_ = targetDir;
    if (staging) staging->MoveIntoPlace(written);
  } catch (...) {
    sourcesPath_ = targetDir;
    if (created) RemoveTree(targetDir);
    throw;
  }
  return sourcesPath_;
}

std::string PelkPackage::GetStrippedPackage() const {
  std::string request = AsPackageRequest();
  if (localPath_.empty()) throw EPelkNotAPackage("GetStrippedPackage: Package " + request + " is not downloaded");
  if (!FileExists(localPath_))
    throw EPelkNotAPackage("GetStrippedPackage: Package " + request + " zipped file " + localPath_ +
                           " does not exists");
  ZipReader reader = ZipReader::OpenFile(localPath_);
  ZipWriter writer = ZipWriter::InMemory();
  for (const std::string& name : StrippedPackageFiles()) {
    int64_t index = reader.Locate(name);
    if (index >= 0) writer.CopyEntry(reader, static_cast<uint64_t>(index));
  }
  writer.Commit();
  return writer.TakeBytes();
}

void PelkPackage::MergeStrippedPackage(std::string_view data) {
  std::string request = AsPackageRequest();
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Package entry " + request + " is not an unzipped sources package directory.");
  if (!DirectoryExists(sourcesPath_))
    throw EPelkNotAPackage(sourcesPath_ + " is not a valid package directory for package " + request + ".");
  FolderLock lock = LockSourcesFolder(sourcesPath_);
  Manifest manifest = SourcesManifest(VerifyStrippedManifest(data, request), sourcesPath_);
  // The stripped files are unpacked beside the folder and the folder they would make is checked
  // before any of them replaces a file or an extra file goes: a merge that fails leaves the
  // folder as it was.
  UnpackStaging staging(sourcesPath_);
  ZipExtractOptions options;
  options.filter = IsStrippedPackageFile;
  const std::vector<std::string> unpacked = ExtractZipBuffer(data, staging.NewDir(), options);
  std::vector<std::string> bad =
      MismatchedFiles({sourcesPath_, staging.NewDir(), {unpacked.begin(), unpacked.end()}}, manifest, false);
  std::vector<std::string> badFolders = FolderFaults(sourcesPath_, manifest, MissingFolder::kProbe);
  bad.insert(bad.end(), badFolders.begin(), badFolders.end());
  if (!bad.empty()) ThrowMergeErrors(bad);
  staging.MoveIntoPlace(unpacked);
  // Only a folder changed meanwhile makes these fail now.
  bad = FolderFaults(sourcesPath_, manifest, MissingFolder::kMake);
  for (const std::string& extra : ExtraFiles(sourcesPath_, manifest)) RemoveFileBelow(sourcesPath_, extra);
  if (!bad.empty()) ThrowMergeErrors(bad);
  ReadControlFromPath("", false, false);
  SetMd5sum("");
  localPath_.clear();
  ClearZipContent();
}

void PelkPackage::MergeStrippedPackageFile(const std::string& fileName) { MergeStrippedPackage(FileToString(fileName)); }

void PelkPackage::DeleteSourcesDir() {
  try {
    if (!sourcesPath_.empty() && DirectoryExists(sourcesPath_)) {
      RemoveTree(sourcesPath_);
      sourcesPath_.clear();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace rz::packages
