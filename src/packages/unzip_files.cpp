// The module's unzip: its folder, its masks and its error texts, over the one safe extractor.
#include "packages/unzip_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "common/text/c_locale.h"
#include "common/zip/zip_extract.h"

namespace rz::packages {

std::vector<std::string> UnzipFiles(const std::string& zipFile, const std::string& target,
                                    const std::vector<std::string>& masks, bool fullPaths) {
  if (!FileExists(zipFile)) throw EPelkException("Zip file " + zipFile + " does not exist.");

  // The destination as given, not expanded; without one, the current folder.
  std::string destination;
  if (!target.empty()) {
    // Each returned file is this path followed by the entry name, so the form MakePath gives here
    // is the prefix of every result.
    destination = MakePath({target}, true);
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    // An existing file at `destination` gives create_directories no error, but it fails
    // DirectoryExists. That case is reported with the ENOTDIR text.
    if (error || !DirectoryExists(destination))
      throw EPelkException("EnsureDirectoryExists(" + destination + ") failed as " +
                           (error ? error.message() : std::string(std::strerror(ENOTDIR))));
  }

  ZipExtractOptions options;
  options.junkPaths = !fullPaths;
  if (!masks.empty()) {
    // The filter holds `masks` by reference. This only works because ExtractZip runs and finishes
    // within this call.
    options.filter = [&masks](const std::string& name) {
      for (const std::string& mask : masks)
        if (MaskMatches(mask, name, FNM_CASEFOLD | FNM_NOESCAPE)) return true;
      return false;
    };
  }
  std::vector<std::string> written;
  try {
    // With no target the extraction goes into "." and the returned names carry no prefix at all.
    written = ExtractZip(zipFile, destination.empty() ? "." : destination, options);
  } catch (const EZipEntryError& failure) {
    throw EPelkException("Failed to Unzip " + zipFile + " to dir " + destination + ". Error on file " +
                         failure.Entry());
  }
  std::vector<std::string> files;
  // Names ending in '/' are folder entries and are left out of the result.
  for (const std::string& name : written)
    if (name.empty() || name.back() != '/') files.push_back(destination + name);
  return files;
}

}  // namespace rz::packages
