// Streaming digests; OpenSSL picks the CPU's SHA instructions when present.
#include "crypto/digest.h"

#include "common/exceptions.h"
#include "common/encoding.h"

namespace rz {

const EVP_MD* DigestFor(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::Md5 ? EVP_md5() : EVP_sha256();
}

Digest::Digest(const EVP_MD* md) : md_(md) { Reset(); }

void Digest::Reset() {
  if (!md_) return;
  context_.reset(EVP_MD_CTX_new());
  if (!context_ || EVP_DigestInit_ex(context_.get(), md_, nullptr) != 1) throw EPelkException("Unable to start a digest");
}

void Digest::Update(const void* data, size_t size) {
  if (md_ && size && EVP_DigestUpdate(context_.get(), data, size) != 1)
    throw EPelkException("Unable to compute a digest");
}

std::string Digest::HexFinal() {
  if (!md_) return "";
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), value, &length) != 1) throw EPelkException("Unable to compute a digest");
  return HexLower(std::string_view(reinterpret_cast<const char*>(value), length));
}

}  // namespace rz
