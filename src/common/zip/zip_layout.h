// Where a zip archive's entries lie, read from its central directory: what libzip does not tell.
#pragma once

#include <cstdint>
#include <functional>

namespace rz {

// Copies `length` bytes at `offset` of the archive into `out`; false when they are not all there.
using ZipByteReader = std::function<bool(uint64_t offset, size_t length, char* out)>;

// Refuses (EZipEntryError naming the entry) an archive in which two entries share bytes, or an
// entry reaches into the central directory: such entries expand one stream many times over. An
// entry whose local header is not where the directory says is refused the same way; a directory
// that cannot be read raises EPelkException. Returns the number of entries in the directory.
size_t CheckZipEntriesDisjoint(uint64_t archiveSize, const ZipByteReader& read);

}  // namespace rz
