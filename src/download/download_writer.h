// The streaming side of a download: the digest of the file and a writer that hashes and writes
// the body on a thread of its own, so that TLS decryption and hashing overlap.
#pragma once

#include <sys/types.h>

#include "common/fork_safety.h"
#include "crypto/digest.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rz::download {

// Writes blocks to a file descriptor and feeds them to a digest, each on a worker thread of its
// own, so that receiving, writing and hashing a download all overlap. Blocks are gathered into
// large buffers in a fixed ring, which keeps memory flat whatever the file size.
//
// A third thread flushes the file every kFlushEvery bytes while the download goes on, and then
// drops what it flushed past the first kCachedHead bytes from the page cache. The file is flushed
// whole before it takes its name; that flush then finds only the tail written since, where one
// flush of the whole file at the end would keep the caller waiting for the storage to take a
// gigabyte it had long received. A download of gigabytes neither floods the cache, evicting what
// the machine works with, nor leaves a mountain of dirty pages; small downloads stay cached,
// written back, for whoever reads them next.
class BackgroundFileWriter {
 public:
  BackgroundFileWriter(int fd, crypto::Digest& digest);
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  void Write(const char* data, size_t size);
  // Waits until everything handed over is written and hashed; raises the workers' failure.
  void Drain();

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kSlots = 8;
  static constexpr off_t kFlushEvery = off_t{32} << 20;
  static constexpr off_t kCachedHead = off_t{32} << 20;
  enum Worker { kFileWorker, kDigestWorker, kWorkers };
  static constexpr int kThreads = kWorkers + 1;  // and the flusher

  struct Slot {
    std::unique_ptr<char[]> data{new char[kBlock]};
    size_t size = 0;
  };

  Slot& Filling() { return slots_[handed_ % kSlots]; }
  uint64_t Slowest() const { return std::min(done_[kFileWorker], done_[kDigestWorker]); }
  void HandOver();
  void Work(Worker worker);
  void Consume(Worker worker, const Slot& slot);
  bool FlushDue() const { return end_ - flushedTo_ >= kFlushEvery; }
  void FlushWhileWriting();
  void RaiseFailure();

  void RequireOwnWorkers() const;

  int fd_;
  crypto::Digest& digest_;
  // Block n is filled in slot n % kSlots; each worker follows at its own pace, and a slot is
  // filled again only once both workers are past it.
  std::array<Slot, kSlots> slots_;
  uint64_t handed_ = 0;
  std::array<uint64_t, kWorkers> done_{};
  off_t end_ = 0;        // where the file worker's last write ended
  off_t flushedTo_ = 0;  // where the file ended when the flusher's last flush began
  bool flushing_ = false;
  std::mutex lock_;
  // On the heap, so that a forked child can leave it: destroying it waits for its waiters, which
  // are the parent's workers.
  std::unique_ptr<std::condition_variable> changed_ = std::make_unique<std::condition_variable>();
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::array<std::thread, kThreads> workers_;
  // Inherited in a forked child, which has none of the workers: the writer then waits for
  // nothing and leaves the file to the parent (see common/fork_safety.h).
  ForkStamp madeIn_;
};

// Starts writing back the `size` bytes just written at `offset`, so that the flusher finds them on
// their way. Best effort: where the file system cannot do this, the flush writes them.
void WriteBehind(int fd, off_t offset, size_t size);

// Writes all of `size` bytes, retrying on EINTR; raises on failure.
void WriteAll(int fd, const char* data, size_t size);

}  // namespace rz::download
