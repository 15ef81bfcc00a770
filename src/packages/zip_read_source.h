// Archives read through one open file: every libzip source made over it reads that file, by
// offset, whatever its path holds by then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include <zip.h>

#include "common/unique_fd.h"
#include "common/file_version.h"

namespace rz::packages {

// The reading half of a libzip source over an open file: reads at offsets of its own (pread,
// through a buffer), so that any number of them share one descriptor. The size is the one the
// file had when it was attached.
class ZipFileReading {
 public:
  // False, with errno set, when the descriptor cannot be examined or is no regular file.
  bool Attach(std::shared_ptr<const UniqueFd> file);
  void Detach() { file_.reset(); }
  const std::shared_ptr<const UniqueFd>& File() const { return file_; }
  // The file as it was when attached.
  const FileVersion& State() const { return state_; }

  zip_int64_t Stat(void* data, zip_uint64_t length, zip_error_t* error) const;
  zip_int64_t Read(void* data, zip_uint64_t length, zip_error_t* error);
  zip_int64_t Seek(void* data, zip_uint64_t length, zip_error_t* error);
  zip_int64_t Tell() const { return static_cast<zip_int64_t>(pos_); }

 private:
  uint64_t Size() const { return static_cast<uint64_t>(state_.size); }

  std::shared_ptr<const UniqueFd> file_;
  FileVersion state_;
  uint64_t pos_ = 0;
  std::unique_ptr<char[]> buffer_;
  uint64_t bufferStart_ = 0;
  size_t bufferLength_ = 0;
};

// A read-only libzip source over `file`; null with `error` set when it cannot be made. libzip
// owns the source from then on.
zip_source_t* CreateZipReadSource(std::shared_ptr<const UniqueFd> file, zip_error_t* error);

}  // namespace rz::packages
