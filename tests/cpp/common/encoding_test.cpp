// The one hexadecimal decoder: what it gives back and what it refuses.
#include "common/text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace rz {
namespace {

TEST(HexDecode, RoundTripsEveryByteInEitherCase) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string hex = HexLower(bytes);
  EXPECT_EQ(HexDecode(hex), bytes);
  for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  EXPECT_EQ(HexDecode(hex), bytes);
  EXPECT_EQ(HexDecode(""), std::string());
}

TEST(HexDecode, RefusesOddLengthsAndNonDigits) {
  // Each holds one fault: the characters next to the digit ranges, a sign or blank that a
  // number parser would take, and a NUL that would end a C string.
  const std::string refused[] = {"a",    "abc",  "0g",   "g0",   "/0",          ":0",  "@0",
                                 "`0",   "0G",   "+1",   "-1",   " 1",          "1 ",  "0x",
                                 "\xff" "0", std::string("0\0", 2), "ab\n"};
  for (const std::string& text : refused) EXPECT_FALSE(HexDecode(text)) << '"' << text << '"';
}

TEST(HexDigitValue, OnlyTheSixteenDigitsOfEitherCase) {
  int digits = 0;
  for (int c = 0; c < 256; ++c) {
    int value = HexDigitValue(static_cast<char>(c));
    if (value < 0) continue;
    ++digits;
    EXPECT_EQ(value, std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16)) << c;
  }
  EXPECT_EQ(digits, 22);
}

}  // namespace
}  // namespace rz
