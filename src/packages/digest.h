// MD5 and SHA-256 digests as lower-case hexadecimal, of bytes or of files read in pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rz {

enum class HashAlgorithm { Md5, Sha256 };

class Digest {
 public:
  explicit Digest(HashAlgorithm algorithm);
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest();
  void Update(const void* data, size_t size);
  std::string HexFinal();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string DigestHex(HashAlgorithm algorithm, std::string_view data);
inline std::string Md5Hex(std::string_view data) { return DigestHex(HashAlgorithm::Md5, data); }
inline std::string Sha256Hex(std::string_view data) { return DigestHex(HashAlgorithm::Sha256, data); }

// Progress of a file being hashed: called with the bytes done and the file's size.
using HashProgress = std::function<void(int64_t done, int64_t total)>;

// The digest of a file read in pieces of at most 8 MiB; the empty text when the file cannot be
// opened or a read fails before its end (an empty file has the digest of empty content).
std::string HashFile(const std::string& path, HashAlgorithm algorithm, const HashProgress& progress = {});

}  // namespace rz
