// The names of the digests: OpenSSL's, and the lower-case ones callers pass.
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text/ascii.h"
#include "crypto/digest.h"

namespace rz::crypto {
namespace {

TEST(DigestNames, EveryAlgorithmIsOpenSslsByItsName) {
  for (int i = 0; i <= static_cast<int>(HashAlgorithm::Sha3_384); ++i) {
    const auto algorithm = static_cast<HashAlgorithm>(i);
    const std::string name = DigestName(algorithm);
    SCOPED_TRACE(name);
    // The name fetches the same digest DigestFor gives.
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> fetched(EVP_MD_fetch(nullptr, name.c_str(), nullptr), EVP_MD_free);
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(EVP_MD_get_type(fetched.get()), EVP_MD_get_type(DigestFor(algorithm)));
    EXPECT_EQ(HashAlgorithmNamed(LowerAscii(name)), algorithm);
  }
  EXPECT_STREQ(DigestName(HashAlgorithm::Sha512_256), "SHA512-256");
  // Only the lower-case names, written in full.
  for (const char* other : {"SHA1", "Sha256", "sha-256", "sha", "", "sha1 ", "md4"})
    EXPECT_EQ(HashAlgorithmNamed(other), std::nullopt) << other;
}

}  // namespace
}  // namespace rz::crypto
