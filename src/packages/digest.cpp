// Digests through OpenSSL's EVP interface, which picks the CPU's SHA instructions when present.
#include "packages/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/exceptions.h"

namespace rz {

std::string DigestHex(HashAlgorithm algorithm, std::string_view data) {
  Digest digest(algorithm);
  digest.Update(data.data(), data.size());
  return digest.HexFinal();
}

std::string HashFile(const std::string& path, HashAlgorithm algorithm, const HashProgress& progress) {
  if (path.empty()) return std::string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  const int64_t size = info.st_size;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const size_t bufferSize = static_cast<size_t>(std::clamp<int64_t>(size, 1, int64_t{8} << 20));
  std::unique_ptr<char[]> buffer(new char[bufferSize]);  // not zero-filled: it is read into at once
  Digest digest(algorithm);
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastReport = Clock::now();
  if (progress) progress(path, 0, size);
  int64_t done = 0;
  while (done < size) {
    if (progress && Clock::now() - lastReport > std::chrono::milliseconds(500)) {
      progress(path, done, size);
      lastReport = Clock::now();
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufferSize), size - done));
    ssize_t got = ::read(fd, buffer.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::string();
    digest.Update(buffer.get(), static_cast<size_t>(got));
    done += got;
  }
  return digest.HexFinal();
}

}  // namespace rz
