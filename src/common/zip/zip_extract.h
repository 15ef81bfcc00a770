// The one safe way to unpack a zip archive: every entry lands below the target folder, or nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

#include "common/exceptions.h"

namespace rz {

// An entry that could not be extracted (a refused name or type, a read or write failure). The
// message is "Error extracting file from zip <entry>"; Detail() says why, for the log.
class EZipEntryError : public EPelkException {
 public:
  EZipEntryError(std::string entry, std::string detail)
      : EPelkException("Error extracting file from zip " + entry), entry_(std::move(entry)), detail_(std::move(detail)) {}
  const std::string& Entry() const noexcept { return entry_; }
  const std::string& Detail() const noexcept { return detail_; }

 private:
  std::string entry_;
  std::string detail_;
};

// The safe relative form of an entry name: "\" read as "/", empty and "." components dropped, a
// trailing "/" kept (it marks a folder). Nothing for a name that is empty, absolute ("/x", "C:x",
// "//srv/x"), climbs ("..") anywhere, or holds a control character.
std::optional<std::string> SafeZipEntryName(std::string_view name);

struct ZipExtractOptions {
  // Extract only the entries this accepts (given the entry's safe name); all when unset.
  std::function<bool(const std::string& name)> filter;
  // Called before each entry with the number of entries done and the total; may throw
  // EPelkUserCanceled (or anything else) to stop. Entries already written stay.
  std::function<void(uint64_t done, uint64_t total, const std::string& name)> progress;
  // Each file written under its bare name directly in the target, folder entries skipped; a later
  // file of the same name replaces an earlier one.
  bool junkPaths = false;
  // The most uncompressed bytes the archive may write in all, against zip bombs.
  uint64_t maxTotalSize = uint64_t{64} << 30;
};

// A read-only libzip archive over a copy of `fd`, a descriptor OpenRegularFile accepted: libzip
// is never handed a caller's path, which it would open itself and wait on were it a FIFO. Null,
// with libzip's error code in `code`, when the file is no zip archive.
zip_t* OpenZipDescriptor(int fd, int* code);

// Extracts the archive into targetDir (created when missing). Refused: names SafeZipEntryName
// rejects, links, devices and other special entries, two entries with the same safe name, and a
// path whose existing folders below targetDir include a link. Files are written to a temporary
// name then renamed, so a link or hard link already at a file's place is replaced, never written
// through. Modes keep only the rwx bits (owner always rw), times are the entries' own. Returns the
// safe names of the files and folders written, in archive order.
std::vector<std::string> ExtractZip(const std::string& zipFile, const std::string& targetDir,
                                    const ZipExtractOptions& options = {});
std::vector<std::string> ExtractZipBuffer(std::string_view zipData, const std::string& targetDir,
                                          const ZipExtractOptions& options = {});

}  // namespace rz
