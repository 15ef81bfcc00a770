// MD5 and SHA-256 digests of bytes and of files read in pieces, as lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/digest.h"

namespace rz {

std::string DigestHex(HashAlgorithm algorithm, std::string_view data);
inline std::string Md5Hex(std::string_view data) { return DigestHex(HashAlgorithm::Md5, data); }
inline std::string Sha256Hex(std::string_view data) { return DigestHex(HashAlgorithm::Sha256, data); }

// Progress of a file being hashed: called with the file's name, the bytes done and its size.
using HashProgress = std::function<void(const std::string& fileName, int64_t done, int64_t total)>;

// The digest of a file read in pieces of at most 8 MiB; the empty text when the file cannot be
// opened or a read fails before its end (an empty file has the digest of empty content).
std::string HashFile(const std::string& path, HashAlgorithm algorithm, const HashProgress& progress = {});

}  // namespace rz
