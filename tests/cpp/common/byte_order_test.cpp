// Little- and big-endian reads: whole values, and the rules for a buffer that ends inside one.
#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rz {
namespace {

// One buffer read at many places: bytes with the top bit set must not spread a sign, a value that
// runs past the end is either nothing (LittleEndianAt) or has its missing high bytes zero
// (LittleEndianZeroFilled, SMBIOS), and an offset past the end or near SIZE_MAX must not wrap.
TEST(LittleEndian, WholeShortAndOutsideReads) {
  const std::string bytes("\x01\x82\x03\xF4\x05\x06\x07\xF8\xFF", 9);
  struct Case {
    size_t at;
    std::optional<uint16_t> u16;
    std::optional<uint32_t> u32;
    std::optional<uint64_t> u64;
    uint16_t zeroFilled16;
    uint32_t zeroFilled32;
    uint64_t zeroFilled64;
  };
  const Case cases[] = {
      {0, 0x8201, 0xF4038201, 0xF8070605F4038201, 0x8201, 0xF4038201, 0xF8070605F4038201},
      {1, 0x0382, 0x05F40382, 0xFFF8070605F40382, 0x0382, 0x05F40382, 0xFFF8070605F40382},
      {6, 0xF807, std::nullopt, std::nullopt, 0xF807, 0x00FFF807, 0x00FFF807},
      {7, 0xFFF8, std::nullopt, std::nullopt, 0xFFF8, 0x0000FFF8, 0xFFF8},
      {8, std::nullopt, std::nullopt, std::nullopt, 0x00FF, 0xFF, 0xFF},
      {9, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
      {10, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
      {SIZE_MAX - 1, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(LittleEndianAt<uint16_t>(bytes, c.at), c.u16);
    EXPECT_EQ(LittleEndianAt<uint32_t>(bytes, c.at), c.u32);
    EXPECT_EQ(LittleEndianAt<uint64_t>(bytes, c.at), c.u64);
    EXPECT_EQ(LittleEndianZeroFilled<uint16_t>(bytes, c.at), c.zeroFilled16);
    EXPECT_EQ(LittleEndianZeroFilled<uint32_t>(bytes, c.at), c.zeroFilled32);
    EXPECT_EQ(LittleEndianZeroFilled<uint64_t>(bytes, c.at), c.zeroFilled64);
  }
  EXPECT_EQ(LittleEndianAt<uint32_t>(bytes, 5), 0xFFF80706u);  // the last whole one
  EXPECT_EQ(LittleEndianAt<uint8_t>(std::string_view(), 0), std::nullopt);
}

// Network order over the same kind of buffer: the top bit spreads no sign, and a value running
// past the end (or an offset near SIZE_MAX) is nothing.
TEST(BigEndian, WholeShortAndOutsideReads) {
  const std::string bytes("\x01\x82\x03\xF4\x05\x06\x07\xF8\xFF", 9);
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 0), 0x0182u);
  EXPECT_EQ(BigEndianAt<uint32_t>(bytes, 1), 0x8203F405u);
  EXPECT_EQ(BigEndianAt<uint64_t>(bytes, 1), 0x8203F4050607F8FFu);
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 7), 0xF8FFu);
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 8), std::nullopt);
  EXPECT_EQ(BigEndianAt<uint64_t>(bytes, 2), std::nullopt);
  EXPECT_EQ(BigEndianAt<uint32_t>(bytes, SIZE_MAX - 1), std::nullopt);
  EXPECT_EQ(BigEndianValue(std::string_view(bytes).substr(1, 3)), 0x8203F4u);
  EXPECT_EQ(BigEndianValue(std::string_view(bytes).substr(2, 6)), 0x03F4050607F8u);
  EXPECT_EQ(BigEndianValue({}), 0u);
}

}  // namespace
}  // namespace rz
