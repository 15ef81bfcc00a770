// Digests through OpenSSL's EVP interface, which picks the CPU's SHA instructions when present.
#include "packages/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/exceptions.h"

namespace rz {

// Computes MD5 or SHA-256 digests through OpenSSL's EVP interface and gives them as lower-case
// hex. A Digest owns one EVP context through Context, which frees it when destroyed; the
// constructor starts it, Update feeds it any number of times, and HexFinal closes it. DigestHex
// runs that sequence over bytes in memory, and HashFile runs it over a regular file read in
// pieces, reporting progress at most every half second.
struct Digest::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(HashAlgorithm algorithm) : context_(std::make_unique<Context>()) {
  // Any algorithm other than Md5 takes SHA-256.
  const EVP_MD* md = algorithm == HashAlgorithm::Md5 ? EVP_md5() : EVP_sha256();
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, md, nullptr) != 1)
    throw EPelkException("Unable to start a digest");
}

Digest::~Digest() = default;

void Digest::Update(const void* data, size_t size) {
  // A zero size skips the EVP call entirely.
  if (size && EVP_DigestUpdate(context_->ctx, data, size) != 1) throw EPelkException("Unable to compute a digest");
}

std::string Digest::HexFinal() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, raw, &length) != 1) throw EPelkException("Unable to compute a digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high nibble first: 0xA7 gives "a7".
    hex[2 * i] = kHex[raw[i] >> 4];
    hex[2 * i + 1] = kHex[raw[i] & 15];
  }
  return hex;
}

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
  // The buffer is the file size clamped to 1 byte through 8 MiB: a 3-byte file gets 3 bytes, an
  // empty file 1, a 1 GiB file 8 MiB.
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(size, 1, int64_t{8} << 20)));
  Digest digest(algorithm);
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastReport = Clock::now();
  if (progress) progress(0, size);
  int64_t done = 0;
  while (done < size) {
    if (progress && Clock::now() - lastReport > std::chrono::milliseconds(500)) {
      progress(done, size);
      lastReport = Clock::now();
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - done));
    ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    // A read error, or an end of file before the size fstat gave, yields the empty text.
    if (got <= 0) return std::string();
    digest.Update(buffer.data(), static_cast<size_t>(got));
    done += got;
  }
  return digest.HexFinal();
}

}  // namespace rz
