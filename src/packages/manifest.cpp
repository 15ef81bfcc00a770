// Manifests: built from a sources folder or an archive, written as compact JSON, read back.
#include "packages/manifest.h"

#include <simdjson.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/exit_phase.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/text/utf16.h"
#include "common/zip/zip_extract.h"
#include "packages/package_errors.h"
#include "packages/parallel.h"
#include "packages/source_tree.h"

namespace rz::packages {
namespace {

void CheckForbidden(const std::string& path, const ManifestFilter& filter) {
  // Compared without case: on a file system that ignores case, Setup.py is the setup script.
  for (const std::string& name : filter.forbidden)
    if (SameTextAscii(path, name))
      throw EPelkPackageSignError("File " + path + " is not allowed in manifest of " + filter.packageRequest);
}

[[noreturn]] void RefuseCaseClash(const std::string& first, const std::string& second, const ManifestFilter& filter) {
  throw EPelkCorruptedFiles("Filenames " + first + " and " + second + " differ only by case in package " +
                            filter.packageRequest + ", it can not be signed.");
}

// A name that would give a signed package that never unpacks or verifies.
[[noreturn]] void RefuseName(const char* why, const std::string& name, const ManifestFilter& filter) {
  throw EPelkCorruptedFiles(std::string(why) + " filename " + name + " in package " + filter.packageRequest +
                            ", it can not be signed.");
}

void AppendJsonString(std::string& out, std::string_view s, bool escapeNonAscii) {
  out += '"';
  for (size_t pos = 0; pos < s.size(); ++pos) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (escapeNonAscii && c == 0x7F)) {
      AppendUnicodeEscape(out, c);
    } else if (c < 0x80 || !escapeNonAscii) {
      out += static_cast<char>(c);
    } else {
      // Lower-case digits, and DEL escaped too; a byte that is no UTF-8 as the Latin-1 character
      // of its value, as manifests have always been written.
      pos += AppendEscapedCharacter(out, s, pos, Utf8Forms::Strict, BadUtf8::Latin1) - 1;
    }
  }
  out += '"';
}

}  // namespace

std::optional<std::string> CaselessPathSet::Add(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto [place, added] = byLowerCase_.try_emplace(LowerAscii(path), path);
  if (added || place->second == path) return std::nullopt;
  return place->second;
}

void SortManifest(Manifest& manifest) {
  std::sort(manifest.begin(), manifest.end(), [](const ManifestLine& a, const ManifestLine& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.hash < b.hash;
  });
}

std::string ManifestToJson(const Manifest& manifest, bool escapeNonAscii) {
  std::string out = "[";
  for (size_t i = 0; i < manifest.size(); ++i) {
    if (i) out += ',';
    out += '[';
    AppendJsonString(out, manifest[i].path, escapeNonAscii);
    out += ',';
    AppendJsonString(out, manifest[i].hash, escapeNonAscii);
    out += ']';
  }
  out += ']';
  return out;
}

std::optional<Manifest> ParseManifest(std::string_view json) {
  ParkIfExiting();  // a fresh parser reaches the library's static objects: see common/exit_phase.h
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::array lines;
  if (root.get_array().get(lines) != simdjson::SUCCESS) return std::nullopt;
  Manifest manifest;
  for (simdjson::dom::element line : lines) {
    simdjson::dom::array pair;
    if (line.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2) return std::nullopt;
    std::string_view path, hash;
    if (pair.at(0).get_string().get(path) != simdjson::SUCCESS ||
        pair.at(1).get_string().get(hash) != simdjson::SUCCESS)
      return std::nullopt;
    manifest.push_back({std::string(path), std::string(hash)});
  }
  return manifest;
}

namespace {

// The names met on a walk of a sources folder, by the name each is unpacked to once the folder
// is packed: a second name for one file (data\a.txt beside data/a.txt), or one that differs
// from another only by case, would give a package that never unpacks.
struct SourcesNames {
  CaselessPathSet caseless;
  std::unordered_map<std::string, std::string> byUnpacked;

  void Check(const std::string& rel, const std::optional<std::string>& unpacked, const ManifestFilter& filter) {
    std::string name = unpacked.value_or(rel);
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (std::optional<std::string> clash = caseless.Add(name)) RefuseCaseClash(*clash, rel, filter);
    if (auto [earlier, added] = byUnpacked.try_emplace(name, rel); !added && earlier->second != rel)
      RefuseName("Duplicate", rel, filter);
  }
};

// Returns whether this level appended no file line directly.
bool AddSourcesLevel(Manifest& manifest, const std::string& root, const std::string& prefix,
                     const ManifestFilter& filter, const crypto::HashProgress& progress, TreeGuard& guard,
                     SourcesNames& names) {
  bool noFileLine = true;
  std::string dir = prefix.empty() ? root : MakePath({root, prefix});
  for (const DirEntry& entry : ListDirectory(dir)) {
    std::string rel = prefix + entry.name;
    std::optional<std::string> unpacked = SafeZipEntryName(rel);
    // Before the exclusions: they ignore case, so a signature file's name in another case would
    // be left out of the manifest here and yet packed by the build.
    names.Check(rel, unpacked, filter);
    if (IsExcludedPath(rel, filter.excludeMasks, filter.excludeNames)) continue;
    CheckForbidden(rel, filter);
    // The package built from the folder is verified once unpacked: a name that unpacking
    // refuses would give a package that never verifies.
    if (!unpacked || IsUnsafePackagePath(rel)) RefuseName("Unsafe", rel, filter);
    std::string full = MakePath({root, rel});
    if (entry.isDirectory) {
      if (!guard.Enter(full)) continue;
      bool empty = AddSourcesLevel(manifest, root, rel + "/", filter, progress, guard, names);
      guard.Leave(full);
      if (empty) manifest.push_back({rel, std::string()});
    } else if (entry.isFile) {
      std::string hash = crypto::TryHashFile(full, crypto::HashAlgorithm::Sha256, progress);
      // An empty hash would read as a directory line: such a package could never verify.
      if (hash.empty()) throw EPelkException("Unable to read file " + full + " to build the manifest");
      manifest.push_back({rel, std::move(hash)});
      noFileLine = false;
    }
  }
  return noFileLine;
}

}  // namespace

void AddSourcesManifest(Manifest& manifest, const std::string& sourcesPath, const ManifestFilter& filter,
                        const crypto::HashProgress& progress) {
  TreeGuard guard;
  guard.Enter(sourcesPath);
  // The files signing writes count as present, with the folders that hold them.
  SourcesNames names;
  for (const std::string& file : filter.signatureFiles)
    for (size_t slash = file.find('/'); ; slash = file.find('/', slash + 1)) {
      std::string part = file.substr(0, slash);
      names.Check(part, part, filter);
      if (slash == std::string::npos) break;
    }
  AddSourcesLevel(manifest, sourcesPath, "", filter, progress, guard, names);
}

namespace {

unsigned HashWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Records where an entry is unpacked; false when a file is already there, or a folder where a
// file goes: the pairs unpacking refuses. A folder entry may come twice.
bool AddUnpackedName(const std::string& name, std::set<std::string>& files, std::set<std::string>& folders) {
  bool folder = !name.empty() && name.back() == '/';
  std::string path = folder ? name.substr(0, name.size() - 1) : name;
  if (files.count(path) || (!folder && folders.count(path))) return false;
  (folder ? folders : files).insert(std::move(path));
  return true;
}

std::string EntryDigest(const ZipReader& zip, uint64_t index) {
  crypto::Digest digest(crypto::HashAlgorithm::Sha256);
  zip.Stream(index, [&](const char* data, size_t size) { digest.Update(data, size); });
  return digest.HexFinal();
}

}  // namespace

void AddZipManifest(Manifest& manifest, const ZipReader& zip, const ManifestFilter& filter) {
  uint64_t count = zip.Count();
  // Each entry by the name it is unpacked to: that is what the manifest lists, what verifying
  // the unpacked folder compares, and what the exclusions and the forbidden names are tested on.
  std::vector<std::string> names(count), hashes(count);
  std::vector<uint64_t> files;
  std::set<std::string> unpackedFiles, unpackedFolders;
  CaselessPathSet caseless;
  for (uint64_t index = 0; index < count; ++index) {
    std::string stored = zip.Name(index);
    std::optional<std::string> unpacked = SafeZipEntryName(stored);
    names[index] = unpacked.value_or(stored);
    // Excluded entries too: the archive keeps none of them once signed, but the package was
    // read through its entries before (its control by a lookup that ignores case), and two
    // entries for one file (PELK/control and ./PELK/control) leave that read to their order.
    if (std::optional<std::string> clash = caseless.Add(names[index]))
      RefuseCaseClash(*clash, stored, filter);
    if (!AddUnpackedName(names[index], unpackedFiles, unpackedFolders)) RefuseName("Duplicate", stored, filter);
    if (IsExcludedPath(names[index], filter.excludeMasks, filter.excludeNames)) {
      names[index].clear();
      continue;
    }
    // A package is verified once unpacked: an entry that cannot be unpacked would give a signed
    // package that never verifies. The scripts are recognised under the name they are unpacked
    // to ("./setup.py" is setup.py).
    if (!unpacked || IsUnsafePackagePath(stored)) RefuseName("Unsafe", stored, filter);
    CheckForbidden(names[index], filter);
    if (names[index].back() != '/') files.push_back(index);
  }
  // Entries are inflated and hashed in parallel, each worker with its own reader of the very file
  // (or bytes) listed: by its path, another file may be there by now.
  unsigned workers = HashWorkers();
  std::vector<std::optional<ZipReader>> readers(workers);
  ParallelFor(
      files.size(),
      [&](unsigned worker, size_t k) {
        if (workers == 1) {
          hashes[files[k]] = EntryDigest(zip, files[k]);
          return;
        }
        if (!readers[worker]) readers[worker] = zip.Reopen();
        hashes[files[k]] = EntryDigest(*readers[worker], files[k]);
      },
      workers);
  for (uint64_t index = 0; index < count; ++index) {
    const std::string& name = names[index];
    if (name.empty()) continue;
    if (name.back() == '/') {
      manifest.push_back({name.substr(0, name.size() - 1), std::string()});
      continue;
    }
    manifest.push_back({name, hashes[index]});
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
    std::erase_if(manifest, [&](const ManifestLine& line) { return line.hash.empty() && line.path == dir; });
  }
}

Manifest ReadSourcesManifest(const std::string& sourcesPath) {
  return SourcesManifest(FileToString(MakePath({sourcesPath, "PELK", "manifest.sha256"})), sourcesPath);
}

Manifest SourcesManifest(std::string_view text, const std::string& sourcesPath) {
  std::string pelk = MakePath({sourcesPath, "PELK"});
  std::optional<Manifest> manifest = ParseManifest(text);
  if (manifest) {
    CaselessPathSet paths;
    std::set<std::string> seen;
    for (ManifestLine& line : *manifest) {
      std::optional<std::string> unpacked = SafeZipEntryName(line.path);
      if (!unpacked || IsUnsafePackagePath(line.path)) {
        manifest.reset();
        break;
      }
      if (unpacked->back() == '/') unpacked->pop_back();
      if (std::optional<std::string> clash = paths.Add(*unpacked))
        throw EPelkBadSignature("Manifest file in " + pelk + " lists " + *clash + " and " + line.path +
                                ", which differ only by case.");
      if (!seen.insert(*unpacked).second)
        throw EPelkBadSignature("Manifest file in " + pelk + " lists " + line.path + " twice.");
      line.path = std::move(*unpacked);
    }
  }
  if (!manifest) throw EPelkBadSignature("Manifest file in " + pelk + " is invalid.");
  return std::move(*manifest);
}

bool IsUnsafePackagePath(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.find(':') != std::string_view::npos || name.find("\\\\") != std::string_view::npos)
    return true;
  size_t start = 0;
  for (size_t pos = 0; pos <= name.size(); ++pos) {
    if (pos == name.size() || name[pos] == '/' || name[pos] == '\\') {
      if (name.substr(start, pos - start) == "..") return true;
      start = pos + 1;
    }
  }
  return false;
}

}  // namespace rz::packages
