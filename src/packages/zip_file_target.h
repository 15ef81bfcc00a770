// The file a zip writer reads and replaces: a libzip source that writes through a temporary
// file renamed over the target, and can hash the new file while it is being written.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <zip.h>

#include "common/unique_fd.h"
#include "common/file_version.h"

namespace rz::packages {

// The former archive as a reader opened it: its open file (null for none), and what that file
// was when it was opened, before anything was read from it.
struct FormerFile {
  std::shared_ptr<const UniqueFd> file;
  FileVersion opened;
};

// Why a rewrite of a file refuses to replace it: the file it read was written to since.
inline constexpr std::string_view kChangedSinceRead = "another writer changed it since it was read";

// A readable and writable libzip source over `path` (which may not exist yet). The former archive
// is read from `former` when given (a file already open, whatever `path` holds by now), else from
// `path` opened once. libzip writes the new archive through BEGIN_WRITE / COMMIT_WRITE: the bytes
// go to a new file beside `path`, made by the one AtomicFileWriter, flushed to the disk and given
// the former file's mode, owner and group before it is renamed over `path` on commit, and removed
// on rollback, so the former file stays whole until the new one is complete. The commit refuses
// to put the new archive in place of any other file than the one read ("Cannot replace file
// <path>: another file took its place while it was rewritten"), and in place of that file once
// anything wrote to it since it was first read: since `former` was opened, or else since `path`
// was ("Cannot replace file <path>: " kChangedSinceRead). Both are checked last, just before the
// rename, so that a write made while the new archive was being written is caught too. When `md5`
// is not null, the MD5 of the committed file is stored there as lower-case hexadecimal: it is
// computed on a second thread as the archive is written, trailing the writer by the entry being
// written, which libzip may still patch in place. libzip knows only error codes: when the source
// fails with an exception of ours (a buffer or the hashing thread that could not be made, a
// digest that failed, another file in the way or written to), the first one is kept in
// `failure`, when not null, for the writer to report once libzip returns. Returns null with
// `error` set when the source cannot be made; libzip owns the source from then on.
zip_source_t* CreateZipFileTarget(const std::string& path, FormerFile former, std::string* md5,
                                  std::exception_ptr* failure, zip_error_t* error);

}  // namespace rz::packages
