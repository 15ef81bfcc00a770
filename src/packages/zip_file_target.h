// The file a zip writer reads and replaces: a libzip source that writes through a temporary
// file renamed over the target, and can hash the new file while it is being written.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <zip.h>

#include "common/unique_fd.h"

namespace rz::packages {

// A readable and writable libzip source over `path` (which may not exist yet). The former archive
// is read from `former` when given (a file already open, whatever `path` holds by now), else from
// `path` opened once. libzip writes the new archive through BEGIN_WRITE / COMMIT_WRITE: the bytes
// go to a new file beside `path`, made by the one AtomicFileWriter, flushed to the disk and given
// the former file's mode, owner and group before it is renamed over `path` on commit, and removed
// on rollback, so the former file stays whole until the new one is complete. The commit refuses
// to put the new archive in place of any other file than the one read ("Cannot replace file
// <path>: another file took its place while it was rewritten"). When `md5` is not null, the MD5 of
// the committed file is stored there as lower-case hexadecimal: it is computed on a second thread
// as the archive is written, trailing the writer by the entry being written, which libzip may
// still patch in place. libzip knows only error codes: when the source fails with an exception of
// ours (a buffer or the hashing thread that could not be made, a digest that failed, another file
// in the way), the first one is kept in `failure`, when not null, for the writer to report once
// libzip returns. Returns null with `error` set when the source cannot be made; libzip owns the
// source from then on.
zip_source_t* CreateZipFileTarget(const std::string& path, std::shared_ptr<const UniqueFd> former, std::string* md5,
                                  std::exception_ptr* failure, zip_error_t* error);

}  // namespace rz::packages
