// Digests of texts: known values, and a refusal for an algorithm outside the list.
#include <gtest/gtest.h>

#include "common/exceptions.h"
#include "crypto/digest.h"

namespace rz::crypto {
namespace {

TEST(DigestHex, KnownValuesAndAnUnknownAlgorithmRaises) {
  EXPECT_EQ(DigestHex(HashAlgorithm::Md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(DigestHex(HashAlgorithm::Sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An ordinal read from a store or a peer may name no algorithm: "" would pass for a digest.
  EXPECT_THROW(DigestHex(static_cast<HashAlgorithm>(200), "abc"), EPelkException);
}

}  // namespace
}  // namespace rz::crypto
