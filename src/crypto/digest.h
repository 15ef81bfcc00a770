// Streaming digests through OpenSSL's EVP interface, given as lower-case hexadecimal.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace rz {

enum class HashAlgorithm { Md5, Sha256 };

const EVP_MD* DigestFor(HashAlgorithm algorithm);

class Digest {
 public:
  explicit Digest(const EVP_MD* md);  // null: a digest that ignores its input and gives ""
  explicit Digest(HashAlgorithm algorithm) : Digest(DigestFor(algorithm)) {}
  void Reset();
  void Update(const void* data, size_t size);
  std::string HexFinal();

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace rz
