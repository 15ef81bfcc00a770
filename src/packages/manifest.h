// The manifest of a package: [path, sha256] pairs, a directory line carrying an empty hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "packages/zip_archive.h"

namespace rz {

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
};

// The lines of a sources folder: a file line per file, a directory line for a folder under which
// no file line was produced directly. Raises when a file cannot be read rather than giving it an
// empty hash.
void AddSourcesManifest(Manifest& manifest, const std::string& sourcesPath, const ManifestFilter& filter,
                        const HashProgress& progress = {});

// The lines of a package archive, every entry streamed through SHA-256 whatever its size.
void AddZipManifest(Manifest& manifest, const ZipReader& zip, const ManifestFilter& filter);

// The name rule of package entries and manifest paths: refused when starting with "/", holding
// ":" or a doubled backslash, or having a ".." segment ("/" and "\" both separate segments).
bool IsUnsafePackagePath(std::string_view name);

}  // namespace rz
