// Archives read by offset through a shared descriptor.
#include "packages/zip_read_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/forced_unwind.h"

namespace rz::packages {
namespace {

// libzip asks for a few KiB at a time: one read of the file serves many of them.
constexpr size_t kBufferSize = size_t{1} << 20;

}  // namespace

// Fails before touching any member, so a failed Attach leaves the previous file and position in
// place. On success it takes the size and state at this moment and rewinds to offset 0. It also
// empties the buffer window, so bytes read from an earlier attach are never served again.
bool ZipFileReading::Attach(std::shared_ptr<const UniqueFd> file) {
  struct stat info {};
  if (fstat(file->Get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return false;
  }
  file_ = std::move(file);
  state_ = FileVersion(info);
  pos_ = 0;
  bufferLength_ = 0;
  // The 1 MiB buffer is allocated once and kept across Detach and later Attach calls.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  return true;
}

// Size and modification time come from the attach-time state, not from the file as it is now.
zip_int64_t ZipFileReading::Stat(void* data, zip_uint64_t length, zip_error_t* error) const {
  auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, error);
  if (!st) return -1;
  zip_stat_init(st);
  st->size = Size();
  st->mtime = state_.modified.tv_sec;
  st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
  return sizeof(zip_stat_t);
}

// Fills `data` from the buffer window while the position falls inside it. Otherwise it refills the
// window with one pread at the position, capped at the attach-time size. For example, with a size
// of 3 MiB and a position of 2.5 MiB, the refill asks for 0.5 MiB. The result is less than
// `length` only at that size or when the file ends early, and 0 at the end.
zip_int64_t ZipFileReading::Read(void* data, zip_uint64_t length, zip_error_t* error) {
  auto* out = static_cast<char*>(data);
  zip_uint64_t done = 0;
  while (done < length && pos_ < Size()) {
    if (pos_ >= bufferStart_ && pos_ < bufferStart_ + bufferLength_) {
      size_t at = static_cast<size_t>(pos_ - bufferStart_);
      size_t take = static_cast<size_t>(std::min<uint64_t>(bufferLength_ - at, length - done));
      std::copy_n(buffer_.get() + at, take, out + done);
      done += take;
      pos_ += take;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, Size() - pos_));
    ssize_t got;
    do {
      got = ::pread(file_->Get(), buffer_.get(), want, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      zip_error_set(error, ZIP_ER_READ, errno);
      return -1;
    }
    // The file is now shorter than its attach-time size; the bytes copied so far are returned.
    if (got == 0) break;
    bufferStart_ = pos_;
    bufferLength_ = static_cast<size_t>(got);
  }
  return static_cast<zip_int64_t>(done);
}

zip_int64_t ZipFileReading::Seek(void* data, zip_uint64_t length, zip_error_t* error) {
  zip_int64_t offset = zip_source_seek_compute_offset(pos_, Size(), data, length, error);
  if (offset < 0) return -1;
  // Only the position moves; the window stays, since Read checks the position against it on every
  // step.
  pos_ = static_cast<uint64_t>(offset);
  return 0;
}

namespace {

// The state libzip passes back to each callback, holding the descriptor to attach on open and the
// error that ZIP_SOURCE_ERROR reports.
struct ReadSource {
  std::shared_ptr<const UniqueFd> file;
  ZipFileReading reading;
  zip_error_t error;

  ReadSource() { zip_error_init(&error); }
  ~ReadSource() { zip_error_fini(&error); }

  zip_int64_t Call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        if (reading.Attach(file)) return 0;
        zip_error_set(&error, ZIP_ER_OPEN, errno);
        return -1;
      case ZIP_SOURCE_READ: return reading.Read(data, length, &error);
      case ZIP_SOURCE_CLOSE: reading.Detach(); return 0;
      case ZIP_SOURCE_STAT:
        // Asked before the source is opened as well.
        if (!reading.File() && !reading.Attach(file)) {
          zip_error_set(&error, ZIP_ER_READ, errno);
          return -1;
        }
        return reading.Stat(data, length, &error);
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, length);
      case ZIP_SOURCE_SEEK: return reading.Seek(data, length, &error);
      case ZIP_SOURCE_TELL: return reading.Tell();
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default: zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<ReadSource*>(state);
    // ZIP_SOURCE_FREE is the end of the source: the state deletes itself here.
    if (command == ZIP_SOURCE_FREE) {
      std::unique_ptr<ReadSource> owned(self);
      return 0;
    }
    // An exception escaping Call is turned into ZIP_ER_INTERNAL and -1 for libzip.
    return CatchAllButForcedUnwind([&] { return self->Call(data, length, command); },
                                   [self] {
                                     zip_error_set(&self->error, ZIP_ER_INTERNAL, 0);
                                     return zip_int64_t{-1};
                                   });
  }
};

}  // namespace

zip_source_t* CreateZipReadSource(std::shared_ptr<const UniqueFd> file, zip_error_t* error) {
  auto state = std::make_unique<ReadSource>();
  state->file = std::move(file);
  zip_source_t* source = zip_source_function_create(&ReadSource::Callback, state.get(), error);
  // If creation fails, `state` still owns the object and frees it on return.
  if (source) state.release();  // freed by its ZIP_SOURCE_FREE
  return source;
}

}  // namespace rz::packages
