// Package files unpacked into sources folders, sources folders removed, and stripped packages:
// the control, signature and scripts of a package without its payload.
#include <filesystem>

#include "common/files.h"
#include "common/kivstrings.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/zip_extract.h"
#include "packages/manifest.h"
#include "packages/package.h"
#include "common/ascii.h"
#include "packages/text_helpers.h"

namespace rz {
namespace {

const std::vector<std::string>& StrippedPackageFiles() {
  static const std::vector<std::string> names = {"setup.py",          "update_package.py",     "PELK/control",
                                                 "PELK/manifest.sha256", "PELK/signature.sha256", "PELK/certificate.crt",
                                                 "PELK/icon.png"};
  return names;
}

bool IsStrippedPackageFile(const std::string& name) {
  for (const std::string& file : StrippedPackageFiles())
    if (SameTextAscii(name, file)) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& items) { return JoinTexts(items, ","); }

}  // namespace

std::string PelkPackage::UnzipPackage(const std::string& targetDirArg, PelkSignatureChecker* checker,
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
    for (uint64_t index = 0, count = reader.Count(); index < count; ++index) {
      std::string name = reader.Name(index);
      if (IsUnsafePackagePath(name))
        throw EPelkCorruptedFiles("Unzip Package " + request + ": Unsafe filename " + name + " in zip file " +
                                  localPath_ + ".");
    }
  }
  std::vector<std::string> writing;  // the entries this call wrote, for the clean-up
  try {
    std::filesystem::create_directories(targetDir);
    ZipExtractOptions options;
    options.progress = [&](uint64_t, uint64_t, const std::string& name) {
      if (!name.empty()) writing.push_back(name);
    };
    try {
      ExtractZip(localPath_, targetDir, options);
    } catch (const EZipEntryError& failure) {
      throw EPelkCorruptedFiles("Unzip Package " + request + ": error extracting " + failure.Entry() + " of " +
                                localPath_ + " into " + targetDir + ": " + failure.Detail());
    }
    sourcesPath_ = targetDir;
    for (const char* legacy : {"PELK/signature", "PELK/manifest.sha1"}) {
      std::string file = MakePath({targetDir, legacy});
      if (FileExists(file)) std::filesystem::remove(file);
    }
    if (checker) CheckPackageSignature(*checker, ignoreMissingFiles, false);
  } catch (...) {
    // A folder this call made goes whole; in a folder the caller had, only what this call wrote.
    if (created) {
      RemoveTree(targetDir);
    } else {
      for (const std::string& name : writing) {
        std::error_code ignored;
        std::filesystem::path file = MakePath({targetDir, name});
        if (!std::filesystem::is_symlink(file) && std::filesystem::is_regular_file(file)) std::filesystem::remove(file, ignored);
      }
    }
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
  ZipExtractOptions options;
  options.filter = IsStrippedPackageFile;
  ExtractZipBuffer(data, sourcesPath_, options);
  std::vector<std::string> bad = CheckCorruptedFiles(false, true, true);
  if (!bad.empty()) throw EPelkCorruptedFiles("Errors in files when merging back stripped package: " + Joined(bad));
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

}  // namespace rz
