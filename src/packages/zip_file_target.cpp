// The file a zip writer reads and replaces, hashing the new archive on a second thread while
// libzip writes it, so that no second pass over the finished file is needed.
#include "packages/zip_file_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/forced_unwind.h"
#include "common/unique_fd.h"
#include "crypto/digest.h"
#include "packages/zip_read_source.h"

namespace rz::packages {
namespace {

// Reads and writes go through buffers of this size: libzip moves data in pieces of a few KiB.
constexpr size_t kBufferSize = size_t{1} << 20;

// Moves `size` bytes at `offset` through pread or pwrite, going on after short transfers.
template <class Call, class Bytes>
bool TransferFully(Call call, int fd, Bytes* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t done = call(fd, data, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool ReadFully(int fd, char* data, size_t size, uint64_t offset) { return TransferFully(::pread, fd, data, size, offset); }

bool WriteFully(int fd, const char* data, size_t size, uint64_t offset) {
  return TransferFully(::pwrite, fd, data, size, offset);
}

// Hashes a file that is being written, on its own thread, up to the offset below which the
// writer says the bytes are on disk and final.
class TrailingDigest {
 public:
  explicit TrailingDigest(int fd)
      : fd_(fd), digest_(crypto::HashAlgorithm::Md5), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)), thread_([this] { Run(); }) {}
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;
  ~TrailingDigest() { Stop(); }

  void Advance(uint64_t offset) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (offset <= final_) return;
      final_ = offset;
    }
    changed_.notify_one();
  }

  // The digest of the first `size` bytes once the writer is done. When bytes taken as final were
  // written again (`rewritten`), the file is hashed again from its start. "" on a read failure.
  std::string Finish(uint64_t size, bool rewritten) {
    Stop();
    if (failed_ || rewritten) {
      digest_.Reset();
      hashed_ = 0;
    }
    if (!HashUpTo(size)) return std::string();
    return digest_.HexFinal();
  }

 private:
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  bool HashUpTo(uint64_t end) {
    while (hashed_ < end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, end - hashed_));
      if (!ReadFully(fd_, buffer_.get(), want, hashed_)) return false;
      digest_.Update(buffer_.get(), want);
      hashed_ += want;
    }
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return stopping_ || final_ > hashed_; });
      if (stopping_) return;
      uint64_t end = final_;
      guard.unlock();
      bool ok = HashUpTo(end);
      guard.lock();
      if (!ok) {
        failed_ = true;
        return;
      }
    }
  }

  int fd_;
  crypto::Digest digest_;
  std::unique_ptr<char[]> buffer_;
  uint64_t hashed_ = 0;  // the thread's own until it is joined
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t final_ = 0;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;  // last: it starts once the members it uses are made
};

struct FileTarget {
  std::string path;
  std::string* md5 = nullptr;
  std::exception_ptr* failure = nullptr;
  zip_error_t error;

  // The former file, read while the new one is written: the open file given, or `path` opened
  // once. The rename that commits refuses to replace any other file than the one read, or that
  // one once written to since it was first read.
  FormerFile given;
  ZipFileReading reading;
  bool formerRead = false;
  FileVersion former;  // as first read

  // The new file, beside the target until it is committed.
  std::unique_ptr<AtomicFileWriter> writer;
  uint64_t writePos = 0;
  uint64_t writeEnd = 0;
  std::unique_ptr<char[]> writeBuffer;
  uint64_t writeBufferStart = 0;
  size_t writeBufferLength = 0;

  // libzip writes each entry's local header and its data, then may seek back to write the header
  // again with the final sizes and CRC; it never returns to an entry once it starts the next. So
  // the bytes below a position it seeks back to, or below the local header it appends after
  // asking where it is, are final. Should anything below that be written again all the same, the
  // digest starts over at commit.
  std::unique_ptr<TrailingDigest> digest;
  uint64_t lastTell = UINT64_MAX;  // the position libzip last asked for
  uint64_t finalUpTo = 0;
  bool rewritten = false;

  FileTarget() { zip_error_init(&error); }
  ~FileTarget() {
    Rollback();
    CloseReader();
    zip_error_fini(&error);
  }

  zip_int64_t Fail(int zipError, int systemError) {
    zip_error_set(&error, zipError, systemError);
    return -1;
  }

  // ---- reading ----

  zip_int64_t Stat(void* data, zip_uint64_t length) {
    if (given.file) {
      if (!reading.File() && !reading.Attach(given.file)) return Fail(ZIP_ER_READ, errno);
      return reading.Stat(data, length, &error);
    }
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error);
    if (!st) return -1;
    struct stat info {};
    // A missing file reads as libzip's own file source reports it, which opens it as a new archive.
    if (::stat(path.c_str(), &info) != 0) return Fail(ZIP_ER_READ, errno);
    zip_stat_init(st);
    st->size = static_cast<zip_uint64_t>(info.st_size);
    st->mtime = info.st_mtime;
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }

  zip_int64_t Open() {
    std::shared_ptr<const UniqueFd> file = given.file;
    // A FIFO in the archive's place is refused without waiting on it.
    if (!file) file = std::make_shared<const UniqueFd>(TryOpenRegularFile(path, kAnyFileSize));
    if (!*file || !reading.Attach(std::move(file))) return Fail(ZIP_ER_OPEN, errno);
    formerRead = true;
    // A file opened by a reader counts from that opening: what the reader listed and its caller
    // hashed was read from it since.
    former = given.file ? given.opened : reading.State();
    return 0;
  }

  void CloseReader() { reading.Detach(); }

  // The commit would put an archive made of the former file's entries in place of another file,
  // or in place of the former file holding what another writer put there since it was read, which
  // would be lost (or kept unlisted, or copied torn).
  void RefuseChangedFormer() const {
    if (!formerRead) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !FileVersion(info).SameFile(former))
      throw EPelkException("Cannot replace file " + path + ": another file took its place while it was rewritten");
    if (FileVersion(info) != former)
      throw EPelkException("Cannot replace file " + path + ": " + std::string(kChangedSinceRead));
  }

  // ---- writing ----

  int WriteFd() const { return writer->Fd(); }

  zip_int64_t BeginWrite() {
    Rollback();
    // The one writer of files replaced by a rename: it gives the new file the former file's mode,
    // owner and group, on the disk before the rename.
    // 0666 lets the umask decide, as for any new file. A link where the archive goes is replaced,
    // as libzip's own file source replaces it: a rewrite meant for the file a link names is given
    // that file's name (RewritePackageFile).
    writer = std::make_unique<AtomicFileWriter>(path, ExistingLink::kReplace, 0666);
    writePos = writeEnd = 0;
    writeBufferLength = 0;
    if (!writeBuffer) writeBuffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    lastTell = UINT64_MAX;
    finalUpTo = 0;
    rewritten = false;
    if (md5) {
      md5->clear();
      digest = std::make_unique<TrailingDigest>(WriteFd());
    }
    return 0;
  }

  bool Flush() {
    if (writeBufferLength == 0) return true;
    if (!WriteFully(WriteFd(), writeBuffer.get(), writeBufferLength, writeBufferStart)) return false;
    writeBufferLength = 0;
    Publish();
    return true;
  }

  // Tells the digest how far the bytes on disk are final.
  void Publish() {
    if (!digest) return;
    uint64_t ready = finalUpTo;
    if (writeBufferLength && writeBufferStart < ready) ready = writeBufferStart;
    digest->Advance(ready);
  }

  void MarkFinal(uint64_t offset) {
    if (offset <= finalUpTo) return;
    finalUpTo = offset;
    Publish();
  }

  zip_int64_t Write(const void* data, zip_uint64_t length) {
    const char* in = static_cast<const char*>(data);
    if (writePos < finalUpTo) rewritten = true;
    else if (writePos == writeEnd && writePos == lastTell && length >= 4 && std::equal(in, in + 4, "PK\3\4"))
      MarkFinal(writePos);  // a new entry: the ones before it are complete
    bool appends = writeBufferLength && writePos == writeBufferStart + writeBufferLength;
    if (!appends || writeBufferLength + length > kBufferSize) {
      if (!Flush()) return Fail(ZIP_ER_WRITE, errno);
      writeBufferStart = writePos;
    }
    if (length >= kBufferSize) {
      if (!WriteFully(WriteFd(), in, static_cast<size_t>(length), writePos)) return Fail(ZIP_ER_WRITE, errno);
    } else {
      std::copy_n(in, static_cast<size_t>(length), writeBuffer.get() + writeBufferLength);
      writeBufferLength += static_cast<size_t>(length);
    }
    writePos += length;
    writeEnd = std::max(writeEnd, writePos);
    return static_cast<zip_int64_t>(length);
  }

  zip_int64_t SeekWrite(void* data, zip_uint64_t length) {
    zip_int64_t offset = zip_source_seek_compute_offset(writePos, writeEnd, data, length, &error);
    if (offset < 0) return -1;
    if (static_cast<uint64_t>(offset) < writePos) MarkFinal(static_cast<uint64_t>(offset));
    writePos = static_cast<uint64_t>(offset);
    return 0;
  }

  zip_int64_t TellWrite() {
    lastTell = writePos;
    return static_cast<zip_int64_t>(writePos);
  }

  zip_int64_t CommitWrite() {
    if (!Flush()) return Fail(ZIP_ER_WRITE, errno);
    if (digest) {
      *md5 = digest->Finish(writeEnd, rewritten);
      digest.reset();
    }
    // A failure raises its own text (the file's name and the system's reason) to the writer, and
    // libzip rolls the write back. The former file is looked at after the flush to the disk, the
    // one long step left, so that nothing but the rename comes after the look.
    writer->Flush();
    RefuseChangedFormer();
    writer->Commit();
    writer.reset();
    return 0;
  }

  // Removes an uncommitted new file; the digest of a committed one stays.
  void Rollback() {
    digest.reset();
    if (!writer) return;
    writer.reset();
    if (md5) md5->clear();
  }

  zip_int64_t Remove() {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ZIP_ER_REMOVE, errno);
    return 0;
  }

  zip_int64_t Call(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_OPEN: return Open();
      case ZIP_SOURCE_READ: return reading.Read(data, length, &error);
      case ZIP_SOURCE_CLOSE: CloseReader(); return 0;
      case ZIP_SOURCE_STAT: return Stat(data, length);
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, length);
      case ZIP_SOURCE_SEEK: return reading.Seek(data, length, &error);
      case ZIP_SOURCE_TELL: return reading.Tell();
      case ZIP_SOURCE_BEGIN_WRITE: return BeginWrite();
      case ZIP_SOURCE_WRITE: return Write(data, length);
      case ZIP_SOURCE_SEEK_WRITE: return SeekWrite(data, length);
      case ZIP_SOURCE_TELL_WRITE: return TellWrite();
      case ZIP_SOURCE_COMMIT_WRITE: return CommitWrite();
      case ZIP_SOURCE_ROLLBACK_WRITE: Rollback(); return 0;
      case ZIP_SOURCE_REMOVE: return Remove();
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default: return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<FileTarget*>(state);
    if (command == ZIP_SOURCE_FREE) {
      std::unique_ptr<FileTarget> owned(self);
      return 0;
    }
    return CatchAllButForcedUnwind([&] { return self->Call(data, length, command); },
                                   [self] {
                                     // libzip would show only a code: the exception goes to the
                                     // writer, which reports its text.
                                     if (self->failure && !*self->failure) *self->failure = std::current_exception();
                                     return self->Fail(ZIP_ER_INTERNAL, 0);
                                   });
  }
};

}  // namespace

zip_source_t* CreateZipFileTarget(const std::string& path, FormerFile former, std::string* md5,
                                  std::exception_ptr* failure, zip_error_t* error) {
  auto target = std::make_unique<FileTarget>();
  target->path = path;
  target->given = std::move(former);
  target->md5 = md5;
  target->failure = failure;
  zip_source_t* source = zip_source_function_create(&FileTarget::Callback, target.get(), error);
  if (source) target.release();  // freed by its ZIP_SOURCE_FREE
  return source;
}

}  // namespace rz::packages
