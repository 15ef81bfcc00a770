// Streaming digests; OpenSSL picks the CPU's SHA instructions when present.
#include "crypto/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "common/unique_fd.h"

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"

namespace rz::crypto {

// Maps each enumerator to OpenSSL's built-in digest. A value outside the enum falls through to
// null, which DigestHex refuses.
const EVP_MD* DigestFor(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5: return EVP_md5();
    case HashAlgorithm::Sha1: return EVP_sha1();
    case HashAlgorithm::Sha256: return EVP_sha256();
    case HashAlgorithm::Sha384: return EVP_sha384();
    case HashAlgorithm::Sha512: return EVP_sha512();
    case HashAlgorithm::Sha512_256: return EVP_sha512_256();
    case HashAlgorithm::Sha3_256: return EVP_sha3_256();
    case HashAlgorithm::Sha3_512: return EVP_sha3_512();
    case HashAlgorithm::Sha224: return EVP_sha224();
    case HashAlgorithm::Sha3_224: return EVP_sha3_224();
    case HashAlgorithm::Sha3_384: return EVP_sha3_384();
  }
  return nullptr;
}

namespace {

// Index i holds the name of the enumerator with value i. DigestName and HashAlgorithmNamed both
// rely on this order.
constexpr const char* kDigestNames[] = {"MD5",      "SHA1",     "SHA256", "SHA384",   "SHA512",  "SHA512-256",
                                        "SHA3-256", "SHA3-512", "SHA224", "SHA3-224", "SHA3-384"};
// Ties the table's length to the last enumerator, Sha3_384.
static_assert(std::size(kDigestNames) == static_cast<size_t>(HashAlgorithm::Sha3_384) + 1);

}  // namespace

const char* DigestName(HashAlgorithm algorithm) {
  const auto index = static_cast<size_t>(algorithm);
  // Out of range gives "" rather than reading past the table.
  return index < std::size(kDigestNames) ? kDigestNames[index] : "";
}

std::optional<HashAlgorithm> HashAlgorithmNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kDigestNames); ++i)
    if (name == LowerAscii(kDigestNames[i])) return static_cast<HashAlgorithm>(i);
  return std::nullopt;
}

const EVP_MD* DigestForHash(const std::string& hashHex) {
  // Chosen by hex length: 32 digits are 16 bytes (MD5), 40 are 20 (SHA-1), 64 are 32 (SHA-256).
  // Empty gives null, and any other length throws.
  switch (hashHex.size()) {
    case 0: return nullptr;
    case 32: return EVP_md5();
    case 40: return EVP_sha1();
    case 64: return EVP_sha256();
    default: throw EPelkException("Unknown hexa hash " + hashHex + ". Neither md5, sha1 or sha256");
  }
}

// A null md gives a digest that ignores every chunk and finishes as "".
Digest::Digest(const EVP_MD* md) : md_(md) { Reset(); }

void Digest::Reset() {
  if (!md_) return;
  // Each Reset replaces the context, dropping any data fed so far.
  context_ = ossl::Made<ossl::MdCtxPtr>(EVP_MD_CTX_new);
  // The start fetches the algorithm; the chunks that follow take no lock of OpenSSL's.
  if (!context_ || ossl::Held(EVP_DigestInit_ex, context_.get(), md_, nullptr) != 1)
    throw EPelkException("Unable to start a digest");
}

void Digest::Update(const void* data, size_t size) {
  // Empty chunks never reach OpenSSL.
  if (md_ && size && EVP_DigestUpdate(context_.get(), data, size) != 1)
    throw EPelkException("Unable to compute a digest");
}

std::string Digest::HexFinal() {
  if (!md_) return "";
  // EVP_MAX_MD_SIZE holds the output of any digest.
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), value, &length) != 1) throw EPelkException("Unable to compute a digest");
  // Lowercase hex is twice the byte length, for example 64 characters for SHA-256.
  return HexLower(std::string_view(reinterpret_cast<const char*>(value), length));
}

std::string DigestHex(HashAlgorithm algorithm, std::string_view data) {
  // A null digest gives "", which a caller would take for a digest: refuse it here.
  const EVP_MD* md = DigestFor(algorithm);
  if (!md) throw EPelkException("Unknown digest algorithm " + std::to_string(static_cast<int>(algorithm)));
  Digest digest(md);
  digest.Update(data.data(), data.size());
  return digest.HexFinal();
}

bool TryHashDescriptor(int fd, Digest& digest, const std::string& name, const HashProgress& progress) {
  struct stat info {};
  // Only regular files are hashed. A FIFO, a device or a directory gives false before any read.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int64_t size = info.st_size;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The buffer is the file size clamped to 4 KiB through 8 MiB: a 1 KB file gets 4096 bytes, a 100
  // MiB file 8 MiB.
  const size_t bufferSize = static_cast<size_t>(std::clamp<int64_t>(size, 4096, int64_t{8} << 20));
  std::unique_ptr<char[]> buffer(new char[bufferSize]);  // not zero-filled: it is read into at once
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastReport = Clock::now();
  // The first report is 0 before any read. Later ones come at most every 500 ms, checked before
  // each read, and none comes at the end.
  if (progress) progress(name, 0, size);
  int64_t done = 0;
  for (;;) {
    if (progress && Clock::now() - lastReport > std::chrono::milliseconds(500)) {
      progress(name, done, size);
      lastReport = Clock::now();
    }
    ssize_t got = ::read(fd, buffer.get(), bufferSize);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // At end of file the digest holds the whole file, and the caller finishes it.
    if (got == 0) return true;
    digest.Update(buffer.get(), static_cast<size_t>(got));
    done += got;
  }
}

bool TryHashFileInto(const std::string& path, Digest& digest, const HashProgress& progress) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; TryHashDescriptor then refuses it.
  UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // An empty path or a failed open gives false without calling `progress`.
  return fd && TryHashDescriptor(fd.Get(), digest, path, progress);
}

std::string TryHashFile(const std::string& path, HashAlgorithm algorithm, const HashProgress& progress) {
  Digest digest(algorithm);
  // Any failure gives "", so a digest is finished only for a file read to its end.
  return TryHashFileInto(path, digest, progress) ? digest.HexFinal() : std::string();
}

}  // namespace rz::crypto
