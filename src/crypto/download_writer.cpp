// Download digests and the background writer.
#include "crypto/download_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/exceptions.h"
#include "crypto/encoding.h"

namespace rz {

// Picks the digest by text length alone: 32 hexadecimal characters give MD5, 40 give SHA-1 and 64
// give SHA-256. The characters themselves are not checked, so any 64-character text selects
// SHA-256.
const EVP_MD* DigestForHash(const std::string& hashHex) {
  switch (hashHex.size()) {
    case 0: return nullptr;
    case 32: return EVP_md5();
    case 40: return EVP_sha1();
    case 64: return EVP_sha256();
    default: throw EPelkException("Unknown hexa hash " + hashHex + ". Neither md5, sha1 or sha256");
  }
}

// write may store fewer bytes than asked, so the loop moves past what was stored and writes the
// rest. Only EINTR is retried; a return of zero ends the loop with an exception instead of
// spinning.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw EPelkException(std::string("Unable to write the download: ") + std::strerror(errno));
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// The current buffer and each spare buffer are reserved at a full block up front, so appends in
// Write never reallocate. The worker starts last, after every field it reads exists.
BackgroundFileWriter::BackgroundFileWriter(int fd, Digest& digest) : fd_(fd), digest_(digest) {
  for (size_t i = 0; i < kBuffers; ++i) free_.emplace_back().reserve(kBlock);
  current_.reserve(kBlock);
  worker_ = std::thread([this] { Work(); });
}

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    // What was received before a failure still goes to the file: a later call resumes from it.
    std::lock_guard<std::mutex> guard(lock_);
    if (!current_.empty()) full_.push_back(std::move(current_));
    stopping_ = true;
  }
  changed_.notify_all();
  // Work returns only once stopping_ is set and full_ is empty, so this join waits until the final
  // partial block is written. A failure of that last write stays in failure_ and is not raised
  // here.
  worker_.join();
}

// Called with lock_ held. failure_ is never cleared, so every later HandOver or Drain raises the
// same exception again.
void BackgroundFileWriter::RaiseFailure() {
  if (failure_) {
    std::exception_ptr failure = failure_;
    std::rethrow_exception(failure);
  }
}

void BackgroundFileWriter::HandOver() {
  std::unique_lock<std::mutex> guard(lock_);
  // Blocks while all spare buffers are queued or being written. The pool is kBuffers spares plus
  // the current buffer, so at most 5 MiB is held whatever the download size.
  changed_.wait(guard, [this] { return !free_.empty() || failure_; });
  RaiseFailure();
  full_.push_back(std::move(current_));
  current_ = std::move(free_.back());
  free_.pop_back();
  // clear keeps the capacity reserved in the constructor, so the next block is filled without
  // allocating.
  current_.clear();
  guard.unlock();
  changed_.notify_all();
}

// Example: writing 2.5 MiB into an empty current buffer fills and hands over 1 MiB twice. The last
// 0.5 MiB waits in current_ until a later Write, Drain or the destructor.
void BackgroundFileWriter::Write(const char* data, size_t size) {
  while (size > 0) {
    size_t room = kBlock - current_.size();
    size_t taken = std::min(room, size);
    current_.insert(current_.end(), data, data + taken);
    data += taken;
    size -= taken;
    if (current_.size() == kBlock) HandOver();
  }
}

void BackgroundFileWriter::Drain() {
  if (!current_.empty()) HandOver();
  std::unique_lock<std::mutex> guard(lock_);
  // Waiting on busy_ as well is needed: a block the worker has popped is no longer in full_, but
  // it is not written until busy_ falls.
  changed_.wait(guard, [this] { return (full_.empty() && !busy_) || failure_; });
  RaiseFailure();
}

void BackgroundFileWriter::Work() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return !full_.empty() || stopping_; });
    if (full_.empty()) return;
    std::vector<char> block = std::move(full_.front());
    full_.pop_front();
    busy_ = true;
    guard.unlock();
    try {
      // After a failure, blocks are still taken and recycled but neither written nor hashed. This
      // keeps buffers flowing back, so waiters in HandOver and Drain still wake and see the
      // failure.
      if (!failure_) {
        WriteAll(fd_, block.data(), block.size());
        // Hashing follows a complete write, so the digest covers exactly the bytes that reached
        // the file, in file order.
        digest_.Update(block.data(), block.size());
      }
    } catch (...) {
      guard.lock();
      failure_ = std::current_exception();
      guard.unlock();
    }
    block.clear();
    guard.lock();
    free_.push_back(std::move(block));
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace rz
