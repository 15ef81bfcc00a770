// Streaming digests through OpenSSL's EVP interface, given as lower-case hexadecimal.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ossl.h"

namespace rz::crypto {

// The digests the system names; the order is fixed (callers may store or pass the ordinal).
enum class HashAlgorithm : uint8_t {
  Md5,
  Sha1,
  Sha256,
  Sha384,
  Sha512,
  Sha512_256,
  Sha3_256,
  Sha3_512,
  Sha224,
  Sha3_224,
  Sha3_384
};

const EVP_MD* DigestFor(HashAlgorithm algorithm);
// OpenSSL's name of the algorithm ("SHA256", "SHA512-256"), as messages give it.
const char* DigestName(HashAlgorithm algorithm);
// The algorithm whose name is `name` in lower case ("sha1", "sha3-256"); nothing for any other text.
std::optional<HashAlgorithm> HashAlgorithmNamed(std::string_view name);

// MD5, SHA-1 or SHA-256 by the length of the expected hexadecimal text; null for "".
// Raises "Unknown hexa hash %. Neither md5, sha1 or sha256" for any other length.
const EVP_MD* DigestForHash(const std::string& hashHex);

class Digest {
 public:
  explicit Digest(const EVP_MD* md);  // null: a digest that ignores its input and gives ""
  explicit Digest(HashAlgorithm algorithm) : Digest(DigestFor(algorithm)) {}
  void Reset();
  void Update(const void* data, size_t size);
  std::string HexFinal();

 private:
  const EVP_MD* md_;
  ossl::MdCtxPtr context_;
};

// The digest of `data` as hexadecimal. Raises EPelkException for an algorithm it does not know.
std::string DigestHex(HashAlgorithm algorithm, std::string_view data);
inline std::string Md5Hex(std::string_view data) { return DigestHex(HashAlgorithm::Md5, data); }
inline std::string Sha256Hex(std::string_view data) { return DigestHex(HashAlgorithm::Sha256, data); }

// Progress of a file being hashed: called with the file's name, the bytes done and its size.
using HashProgress = std::function<void(const std::string& fileName, int64_t done, int64_t total)>;

// The one file hash routine: feeds the regular file open on `fd` from its current position to
// its end into `digest`, in pieces of at most 8 MiB, reporting at the start and then at most
// every 500 ms. False when it is no regular file or a read fails.
bool TryHashDescriptor(int fd, Digest& digest, const std::string& name = {}, const HashProgress& progress = {});

// The same for a file named by path (links followed); false when it cannot be opened.
bool TryHashFileInto(const std::string& path, Digest& digest, const HashProgress& progress = {});

// The digest of a file as hexadecimal; the empty text when the file cannot be opened or read to
// its end (an empty file has the digest of empty content).
std::string TryHashFile(const std::string& path, HashAlgorithm algorithm, const HashProgress& progress = {});

}  // namespace rz::crypto
