// Sources folders checked against their manifest: changed, missing and extra files.
#include <filesystem>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "packages/digest.h"
#include "packages/manifest.h"
#include "packages/package.h"
#include "packages/source_tree.h"

namespace rz {

// The manifest of a sources folder; a path that could leave the folder makes it invalid, since
// it comes from the package and is not trusted before the signature is.
static Manifest ReadSourcesManifest(const std::string& sourcesPath) {
  std::string pelk = MakePath({sourcesPath, "PELK"});
  std::optional<Manifest> manifest = ParseManifest(FileToString(MakePath({pelk, "manifest.sha256"})));
  if (manifest) {
    for (const ManifestLine& line : *manifest)
      if (line.path.empty() || IsUnsafePackagePath(line.path)) manifest.reset();
  }
  if (!manifest) throw EPelkBadSignature("Manifest file in " + pelk + " is invalid.");
  return std::move(*manifest);
}

std::vector<std::string> PelkPackage::CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles,
                                                          bool createMissingDirs) {
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Package " + AsPackageRequest() + " (path " + localPath_ +
                                    ") is not unzipped, checking corrupted files is not supported.");
  if (!DirectoryExists(sourcesPath_)) throw EPelkNotSourcesDirPackage(sourcesPath_ + " is not a valid package directory.");
  std::string pelk = MakePath({sourcesPath_, "PELK"});
  if (!FileExists(MakePath({pelk, "manifest.sha256"})))
    throw EPelkBadSignature("No manifest file in " + pelk + " directory.");
  Manifest manifest = ReadSourcesManifest(sourcesPath_);

  std::vector<std::string> bad, badDirs;
  std::set<std::string> listed;
  for (const ManifestLine& line : manifest) {
    std::string full = MakePath({sourcesPath_, line.path});
    if (line.hash.empty()) continue;
    listed.insert(full);
    if (!FileExists(full)) {
      if (!ignoreMissingFiles) bad.push_back(full);
    } else if (HashFile(full, HashAlgorithm::Sha256) != line.hash) {
      bad.push_back(full);
    }
  }
  for (const ManifestLine& line : manifest) {
    if (!line.hash.empty()) continue;
    std::string full = MakePath({sourcesPath_, line.path});
    if (!DirectoryExists(full) && createMissingDirs) {
      std::error_code error;
      std::filesystem::create_directories(full, error);
      if (error) throw EPelkException("Unable to create directory " + full + ": " + error.message());
    } else if (!DirectoryExists(full)) {
      badDirs.push_back(full);
    }
  }
  bad.insert(bad.end(), badDirs.begin(), badDirs.end());

  std::vector<std::string> all;
  ListFiles(all, sourcesPath_, true, "");
  const std::string signature = MakePath({pelk, "signature.sha256"}), manifestFile = MakePath({pelk, "manifest.sha256"});
  for (const std::string& rel : all) {
    std::string full = MakePath({sourcesPath_, rel});
    if (!FileExists(full) || full == signature || full == manifestFile || listed.count(full)) continue;
    if (deleteExtraFiles)
      std::filesystem::remove(full);
    else
      bad.push_back(full);
  }
  return bad;
}

}  // namespace rz
