// Download digests and the background writer.
#include "download/download_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"
#include "common/forced_unwind.h"
#include "common/text/encoding.h"

namespace rz::download {

void WriteBehind(int fd, off_t offset, size_t size) {
  sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw EPelkException(std::string("Unable to write the download: ") + std::strerror(errno));
    data += written;
    size -= static_cast<size_t>(written);
  }
}

BackgroundFileWriter::BackgroundFileWriter(int fd, crypto::Digest& digest) : fd_(fd), digest_(digest) {
  static const char* const kNames[kThreads] = {"rz-file-writer", "rz-digest", "rz-file-flusher"};
  for (int worker = 0; worker < kThreads; ++worker) {
    workers_[worker] = std::thread([this, worker] {
      if (worker == kWorkers)
        FlushWhileWriting();
      else
        Work(static_cast<Worker>(worker));
    });
    pthread_setname_np(workers_[worker].native_handle(), kNames[worker]);
  }
}

BackgroundFileWriter::~BackgroundFileWriter() {
  if (madeIn_.Inherited()) {
    AbandonInChild(workers_);
    AbandonInChild(changed_);
    return;
  }
  {
    // What was received before a failure still goes to the file: a later call resumes from it.
    std::lock_guard<std::mutex> guard(lock_);
    if (Filling().size > 0) ++handed_;
    stopping_ = true;
  }
  changed_->notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void BackgroundFileWriter::RaiseFailure() {
  if (failure_) {
    std::exception_ptr failure = failure_;
    std::rethrow_exception(failure);
  }
}

void BackgroundFileWriter::RequireOwnWorkers() const {
  if (madeIn_.Inherited()) throw EPelkException("The download belongs to the process this one was forked from");
}

void BackgroundFileWriter::HandOver() {
  RequireOwnWorkers();
  std::unique_lock<std::mutex> guard(lock_);
  ++handed_;
  changed_->notify_all();
  changed_->wait(guard, [this] { return handed_ - Slowest() < kSlots || failure_; });
  RaiseFailure();
  Filling().size = 0;
}

void BackgroundFileWriter::Write(const char* data, size_t size) {
  while (size > 0) {
    Slot& slot = Filling();
    size_t taken = std::min(kBlock - slot.size, size);
    std::memcpy(slot.data.get() + slot.size, data, taken);
    slot.size += taken;
    data += taken;
    size -= taken;
    if (slot.size == kBlock) HandOver();
  }
}

void BackgroundFileWriter::Drain() {
  RequireOwnWorkers();
  if (Filling().size > 0) HandOver();
  std::unique_lock<std::mutex> guard(lock_);
  // A flush due or under way ends first: the file is then the caller's alone (to close or cut),
  // and its own flush finds less than kFlushEvery on its way.
  changed_->wait(guard, [this] { return (Slowest() == handed_ && !FlushDue() && !flushing_) || failure_; });
  RaiseFailure();
}

void BackgroundFileWriter::Consume(Worker worker, const Slot& slot) {
  if (worker == kDigestWorker) {
    digest_.Update(slot.data.get(), slot.size);
    return;
  }
  off_t offset = lseek(fd_, 0, SEEK_CUR);
  WriteAll(fd_, slot.data.get(), slot.size);
  if (offset < 0) return;
  WriteBehind(fd_, offset, slot.size);
  std::lock_guard<std::mutex> guard(lock_);
  // A restart cuts the file and writes from its start again: the flushes count from there.
  if (offset < flushedTo_) flushedTo_ = 0;
  end_ = offset + static_cast<off_t>(slot.size);
}

void BackgroundFileWriter::FlushWhileWriting() {
  std::unique_lock<std::mutex> guard(lock_);
  off_t dropped = kCachedHead;  // the page cache holds nothing of ours past here that is flushed
  for (;;) {
    changed_->wait(guard, [this] { return FlushDue() || stopping_ || failure_; });
    if (stopping_ || failure_) return;
    const off_t end = end_;
    flushedTo_ = end;
    flushing_ = true;
    guard.unlock();
    int result = fdatasync(fd_);
    const int code = errno;
    if (result == 0 && end > dropped) {
      posix_fadvise(fd_, dropped, end - dropped, POSIX_FADV_DONTNEED);
      dropped = end;
    }
    guard.lock();
    flushing_ = false;
    // A failed flush fails the download: the kernel tells a write-back error once, to this flush,
    // and the flush before the file takes its name would not see it. A file that cannot be
    // flushed at all (not one on a disk) is left to its own.
    if (result != 0 && code != EINVAL && code != EROFS && !failure_)
      failure_ = std::make_exception_ptr(
          EPelkException(std::string("Unable to write the download: ") + std::strerror(code)));
    changed_->notify_all();
  }
}

void BackgroundFileWriter::Work(Worker worker) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_->wait(guard, [this, worker] { return done_[worker] < handed_ || stopping_; });
    if (done_[worker] == handed_) return;
    const Slot& slot = slots_[done_[worker] % kSlots];
    bool failed = failure_ != nullptr;
    guard.unlock();
    // After a failure the workers only move on, so that nobody waits for them.
    std::exception_ptr failure;
    if (!failed)
      CatchAllButForcedUnwind([&] { Consume(worker, slot); }, [&failure] { failure = std::current_exception(); });
    guard.lock();
    if (failure && !failure_) failure_ = failure;
    ++done_[worker];
    changed_->notify_all();
  }
}

}  // namespace rz::download
