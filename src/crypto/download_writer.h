// The streaming side of a download: the digest of the file and a writer that hashes and writes
// the body on a thread of its own, so that TLS decryption and hashing overlap.
#pragma once

#include <openssl/evp.h>

#include "crypto/digest.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rz {

// MD5, SHA-1 or SHA-256 by the length of the expected hexadecimal text; null for "".
// Raises "Unknown hexa hash %. Neither md5, sha1 or sha256" for any other length.
const EVP_MD* DigestForHash(const std::string& hashHex);

// Writes blocks to a file descriptor and feeds them to a digest on a worker thread. Blocks are
// gathered into large buffers; a bounded pool keeps memory flat whatever the file size.
class BackgroundFileWriter {
 public:
  BackgroundFileWriter(int fd, Digest& digest);
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  void Write(const char* data, size_t size);
  // Waits until everything handed over is written and hashed; raises the worker's failure.
  void Drain();

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kBuffers = 4;

  void HandOver();
  void Work();
  void RaiseFailure();

  int fd_;
  Digest& digest_;
  std::vector<char> current_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> free_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// Writes all of `size` bytes, retrying on EINTR; raises on failure.
void WriteAll(int fd, const char* data, size_t size);

}  // namespace rz
