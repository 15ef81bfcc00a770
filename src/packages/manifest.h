// The manifest of a package: [path, sha256] pairs, a directory line carrying an empty hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/digest.h"
#include "packages/zip_archive.h"

namespace rz::packages {

struct ManifestLine {
  std::string path;
  std::string hash;  // empty for a directory line
  bool operator==(const ManifestLine&) const = default;
};
using Manifest = std::vector<ManifestLine>;

// The lines in ascending order of path, then of hash (bytes compared unsigned).
void SortManifest(Manifest& manifest);

// Compact JSON; with `escapeNonAscii` every character outside ASCII is written as \u escapes of
// its UTF-16 code units (lower-case hexadecimal), otherwise UTF-8 is written as it is.
std::string ManifestToJson(const Manifest& manifest, bool escapeNonAscii);

// A JSON array of [text, text] pairs; nothing when the text is not one.
std::optional<Manifest> ParseManifest(std::string_view json);

// What a manifest walk leaves out and refuses.
struct ManifestFilter {
  std::vector<std::string> excludeNames;
  std::vector<std::string> excludeMasks;
  std::vector<std::string> forbidden;  // names compared ignoring ASCII case
  std::string packageRequest;          // for the messages
  // The files signing writes into a sources folder under exactly these names. A file of the
  // folder named like one of them in another case would stay beside it, outside the manifest
  // (the exclusion ignores case) yet inside the package built from the folder: it is refused.
  std::vector<std::string> signatureFiles;
};

// Package paths that differ only by the case of ASCII letters name one file wherever case is
// ignored: by every lookup of an entry, and on the systems packages are installed on. Which of
// them is read, unpacked or verified would then depend on their order, so a package holding
// such a pair is refused wherever it is signed, verified or unpacked.
class CaselessPathSet {
 public:
  // The path added before that differs from `path` only by case; nothing when there is none.
  // A trailing "/" (a folder entry) is not part of the name.
  std::optional<std::string> Add(std::string_view path);

 private:
  std::unordered_map<std::string, std::string> byLowerCase_;
};

// The lines of a sources folder: a file line per file, a directory line for a folder under which
// no file line was produced directly. Raises when a file cannot be read rather than giving it an
// empty hash.
void AddSourcesManifest(Manifest& manifest, const std::string& sourcesPath, const ManifestFilter& filter,
                        const crypto::HashProgress& progress = {});

// The lines of a package archive, every entry streamed through SHA-256 whatever its size.
void AddZipManifest(Manifest& manifest, const ZipReader& zip, const ManifestFilter& filter);

// The manifest of the sources folder (PELK/manifest.sha256). Its paths come from the package and
// are not trusted before the signature is: a path that could leave the folder makes it invalid,
// each path is taken as the name unpacking writes ("./a", "a//b" and "a\b" are a, a/b and a/b),
// and two lines for one file make it invalid as well (EPelkBadSignature).
Manifest ReadSourcesManifest(const std::string& sourcesPath);
// The same of a manifest text about to become the one of sourcesPath (its errors name that folder).
Manifest SourcesManifest(std::string_view text, const std::string& sourcesPath);

// The name rule of package entries and manifest paths: refused when starting with "/", holding
// ":" or a doubled backslash, or having a ".." segment ("/" and "\" both separate segments).
bool IsUnsafePackagePath(std::string_view name);

}  // namespace rz::packages
