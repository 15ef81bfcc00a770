// BER element headers and INTEGER contents read from raw bytes.
#include "ldap/ber/ber_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rz::ldap {
namespace {

// Short and long length forms, with the refusals: a cut header, the indefinite form, a length of
// more than four bytes, and content running past the end.
TEST(BerReader, HeadersOfEveryLengthForm) {
  // Content of 0x0102 bytes, long enough to need the two-byte length form.
  const std::string longContent(0x0102, 'x');
  struct Case {
    std::string data;
    std::optional<size_t> contentStart;
    size_t length;
  };
  // contentStart counts the tag byte, the first length byte and the further length bytes it
  // announces: 0x84 announces four, so content starts at 1 + 1 + 4 = 6.
  const Case cases[] = {
      {std::string("\x04\x02" "ab", 4), 2, 2},
      {std::string("\x04\x81\x80", 3) + std::string(0x80, 'y'), 3, 0x80},
      {std::string("\x04\x82\x01\x02", 4) + longContent, 4, 0x0102},
      {std::string("\x04\x84\x00\x00\x00\x01z", 7), 6, 1},
      {std::string("\x04\x00", 2), 2, 0},
      {std::string("\x04", 1), std::nullopt, 0},
      {std::string("\x04\x80\x00\x00", 4), std::nullopt, 0},
      {std::string("\x04\x85\x00\x00\x00\x00\x01z", 8), std::nullopt, 0},
      {std::string("\x04\x82\x01", 3), std::nullopt, 0},
      {std::string("\x04\x03" "ab", 4), std::nullopt, 0},
      {std::string("\x04\x84\xFF\xFF\xFF\xFFz", 7), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Only the first eight bytes go into the trace, as some cases carry hundreds of content bytes.
    SCOPED_TRACE(testing::PrintToString(c.data.substr(0, 8)));
    const auto header = ParseBerHeader(c.data, 0);
    // A refusal must match exactly; only accepted headers go on to have their fields checked.
    ASSERT_EQ(header.has_value(), c.contentStart.has_value());
    if (!header) continue;
    EXPECT_EQ(header->tag, 0x04);
    EXPECT_EQ(header->contentStart, *c.contentStart);
    EXPECT_EQ(header->length, c.length);
  }
}

// The content is read big-endian as a two's complement number of its own width: 0xFF7F is 65407 -
// 65536 = -129, while a leading 0x00 keeps 0x80 positive as 128.
TEST(BerReader, IntegersAreTwosComplementOfTheirWidth) {
  struct Case {
    std::string content;
    std::optional<int64_t> value;
  };
  // No content, or nine bytes that cannot fit an int64, give no value.
  const Case cases[] = {
      {std::string("\x00", 1), 0},
      {"\x7F", 127},
      {"\x80", -128},
      {"\xFF", -1},
      {std::string("\x00\x80", 2), 128},
      {std::string("\xFF\x7F", 2), -129},
      {std::string("\x01\x00\x00", 3), 65536},
      {"\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", INT64_MAX},
      {std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), INT64_MIN},
      {"", std::nullopt},
      {std::string(9, '\x01'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(BerReader::Integer(c.content), c.value);
  }
}

}  // namespace
}  // namespace rz::ldap
