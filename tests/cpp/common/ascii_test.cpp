// Caseless search against the upper-case copy it stands for.
#include "common/text/ascii.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace rz {
namespace {

TEST(TrimAscii, EachSetTakesOnlyItsOwnCharacters) {
  const std::string text("\0\x01 \t\r\n x \x7f\t\n\0", 13);
  EXPECT_EQ(TrimAscii(" \t\r\nx y\n\r\t "), "x y");
  EXPECT_EQ(TrimAscii(text), text);  // a NUL at either end stops the default set
  EXPECT_EQ(TrimAscii(text, TrimSet::BlanksAndControls), "x \x7f");  // DEL is no blank
  EXPECT_EQ(TrimAscii("\t x\r\n\t ", TrimSet::BlanksAndTabs), "x\r\n");
  EXPECT_EQ(TrimAscii(" \tx\t ", TrimSet::Blanks), "\tx\t");
  for (TrimSet set : {TrimSet::Whitespace, TrimSet::BlanksAndControls, TrimSet::BlanksAndTabs})
    EXPECT_EQ(TrimAscii(" \t ", set), "");
}

TEST(FindCaselessAscii, AgreesWithSearchingAnUpperCaseCopy) {
  struct Case {
    std::string text, needle;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", ""},
      {"", "A"},
      {"ab", "ABC"},
      {"xxFirEwall", "FIREWALL"},
      {"office driver", "OFFICE DRIVER"},
      // Bit 5 folds letters only: "@" is not "`", "[" is not "{", and a blank is not NUL.
      {"`a@a", "@A"},
      {"{x[x", "[X"},
      {std::string("a\0b a b", 7), "A B"},
      {"caf\xC3\xA9 CAF\xC3\xA9", "CAF\xC3\xA9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindCaselessAscii(c.text, c.needle), UpperAscii(c.text).find(c.needle)) << c.text << " / " << c.needle;

  // Random texts of every length around the 16- and 32-byte blocks, over a small alphabet so that
  // candidates, near misses and matches at the very end all occur.
  std::mt19937 random(7);
  const std::string alphabet = "aAbB `@{[\xC3\xA9";
  auto randomText = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (size_t length = 0; length < 110; ++length) {
    for (int round = 0; round < 40; ++round) {
      std::string text = randomText(length);
      std::string needle = UpperAscii(randomText(1 + random() % 4));
      ASSERT_EQ(FindCaselessAscii(text, needle), UpperAscii(text).find(needle)) << text << " / " << needle;
    }
  }
}

}  // namespace
}  // namespace rz
