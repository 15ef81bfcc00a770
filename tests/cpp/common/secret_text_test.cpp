// The holder of secrets: copies, literals and growth keep every buffer wiped.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/secret_text.h"

namespace rz {
namespace {

TEST(SecretText, CopiesAreHoldersOfTheirOwn) {
  SecretText original("s3cret");
  SecretText copy(original);
  EXPECT_EQ(original.str(), "s3cret");
  EXPECT_EQ(copy.str(), "s3cret");
  copy.Wipe();
  EXPECT_EQ(original.str(), "s3cret") << "a copy shares no buffer";

  SecretText assigned(std::string(100, 'x'));
  assigned = original;
  EXPECT_EQ(assigned.str(), "s3cret");
  SecretText& same = assigned;
  assigned = same;  // self-assignment keeps the text
  EXPECT_EQ(assigned.str(), "s3cret");

  const char* absent = nullptr;
  EXPECT_TRUE(SecretText(absent).empty());
  SecretText fromLiteral = "pw";
  EXPECT_EQ(fromLiteral.str(), "pw");
}

TEST(SecretText, AppendGrowsWithoutLeavingTheOldBuffer) {
  SecretText text("a");
  std::string expected = "a";
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ":";
    text.Append(piece);
    expected += piece;
    ASSERT_EQ(text.str(), expected);
  }
  // Its own text, across a growth: read before the old buffer is wiped.
  SecretText doubled(std::string(20, 'z'));
  doubled.Append(doubled.str());
  EXPECT_EQ(doubled.str(), std::string(40, 'z'));
  // Chained, as the digest computations build their inputs.
  SecretText chained;
  chained.Append("x").Append(":").Append(std::string(40, 'y'));
  EXPECT_EQ(chained.str(), "x:" + std::string(40, 'y'));
}

TEST(SecretText, WipeTextClearsTheBytesPastTheEnd) {
  std::string text = "short secret";
  text.resize(5);  // the rest of the secret stays in the buffer
  WipeText(text);
  EXPECT_TRUE(text.empty());
  const size_t capacity = text.capacity();
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(text.data()[i], '\0') << i;
}

// The wiper of other owners' buffers (an arena's blocks, a C library's output) clears exactly the
// range it is given, counted in bytes whatever the element type.
TEST(SecretText, WipeBytesClearsTheRangeGiven) {
  std::string buffer(16, 's');
  WipeBytes(buffer.data() + 4, 8);
  EXPECT_EQ(buffer, "ssss" + std::string(8, '\0') + "ssss");
  std::array<uint32_t, 3> key{0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4};
  WipeBytes(std::as_writable_bytes(std::span(key).first(2)));
  EXPECT_EQ(key, (std::array<uint32_t, 3>{0, 0, 0xC1C2C3C4}));
  WipeBytes(nullptr, 0);  // an empty buffer may have no address
}

}  // namespace
}  // namespace rz
