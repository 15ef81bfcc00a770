// A sources folder compared with a manifest, step by step.
#include "packages/sources_check.h"

#include <sys/stat.h>

#include "common/files.h"
#include "common/paths.h"
#include "crypto/digest.h"
#include "packages/confined_paths.h"
#include "packages/package_errors.h"
#include "packages/parallel.h"

namespace rz::packages {

std::vector<std::string> MismatchedFiles(const SourcesView& view, const Manifest& manifest, bool ignoreMissing) {
  // Files named in `staged` are read from stagedDir and every other file from root.
  auto holder = [&](const std::string& rel) -> const std::string& {
    return view.staged.count(rel) ? view.stagedDir : view.root;
  };
  std::vector<std::string> hashes(manifest.size());
  // Workers write only their own slot, so the vector needs no lock. Folder lines, which have an
  // empty hash, are skipped. A file that cannot be opened or hashed keeps an empty string, which
  // never equals a line's non-empty hash, so it is reported below as differing.
  ParallelFor(manifest.size(), [&](unsigned, size_t index) {
    if (manifest[index].hash.empty()) return;
    crypto::Digest digest(crypto::HashAlgorithm::Sha256);
    UniqueFd file = OpenFileBelow(holder(manifest[index].path), manifest[index].path);
    if (file && crypto::TryHashDescriptor(file.Get(), digest)) hashes[index] = digest.HexFinal();
  });
  std::vector<std::string> bad;
  for (size_t index = 0; index < manifest.size(); ++index) {
    const ManifestLine& line = manifest[index];
    if (line.hash.empty()) continue;
    struct stat info {};
    // lstat does not follow a link, so a link counts as present rather than missing and goes on to
    // the hash comparison. Reported paths are always under view.root, even for staged names.
    if (lstat(MakePath({holder(line.path), line.path}).c_str(), &info) != 0) {
      if (!ignoreMissing) bad.push_back(MakePath({view.root, line.path}));
    } else if (hashes[index] != line.hash) {
      bad.push_back(MakePath({view.root, line.path}));
    }
  }
  return bad;
}

std::vector<std::string> FolderFaults(const std::string& root, const Manifest& manifest, MissingFolder missing) {
  std::vector<std::string> bad;
  for (const ManifestLine& line : manifest) {
    // Lines with a hash are files. A folder line whose folder already exists is not a fault.
    if (!line.hash.empty() || DirectoryBelow(root, line.path)) continue;
    bool fault = missing == MissingFolder::kReport;
    if (missing == MissingFolder::kProbe) fault = !FoldersCanBeMadeBelow(root, line.path);
    if (missing == MissingFolder::kMake) {
      try {
        MakeFoldersBelow(root, line.path);
      } catch (const EPelkException&) {
        fault = true;  // a file or a link in the way
      }
    }
    if (fault) bad.push_back(MakePath({root, line.path}));
  }
  return bad;
}

std::vector<std::string> ExtraFiles(const std::string& root, const Manifest& manifest) {
  // The manifest and signature are listed in advance so they are never extra. Names are compared
  // as full paths built the same way on both sides.
  std::set<std::string> listed = {MakePath({root, "PELK/signature.sha256"}), MakePath({root, "PELK/manifest.sha256"})};
  for (const ManifestLine& line : manifest)
    if (!line.hash.empty()) listed.insert(MakePath({root, line.path}));
  std::vector<std::string> extra;
  for (const BelowEntry& entry : ListBelow(root)) {
    // Folders are never reported, only files and links.
    if (!entry.isFolder && !listed.count(MakePath({root, entry.rel}))) extra.push_back(entry.rel);
  }
  return extra;
}

}  // namespace rz::packages
