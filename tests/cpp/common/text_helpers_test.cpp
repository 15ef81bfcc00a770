// Text, list and version helpers.
#include "common/exceptions.h"
#include "common/text/string_array.h"
#include "common/text/text_compare.h"
#include "common/text/text_shape.h"
#include "common/text/version_compare.h"

#include <gtest/gtest.h>

namespace rz {
namespace {

// `members` limits how many dot-separated members are compared (0 compares all), `build` also
// compares the part after '-', and `sign` is the expected result's sign.
TEST(CompareVersion, MembersBuildsAndText) {
  struct Case {
    const char *a, *b;
    int members;
    bool build;
    int sign;
  };
  // Traced: "1.2" equals "1.2.0", since a missing member counts as zero. "-10" against "-9" counts
  // only with `build`, and then numerically. With one member, "1.2" equals "1.9". Letter members
  // compare as text: "b" after "ab", and "a" before "ab".
  const Case cases[] = {
      {"1.2.3", "1.2.10", 0, false, -1}, {"1.2", "1.2.0", 0, false, 0},   {"1.10", "1.9", 0, false, 1},
      {"1.2.3-10", "1.2.3-9", 0, false, 0}, {"1.2.3-10", "1.2.3-9", 0, true, 1}, {"1.2.3-a", "1.2.3-b", 0, true, 0},
      {"1.2.3", "1.2.3-1", 0, true, -1}, {"1.2a", "1.2b", 0, false, -1},   {"1.2", "1.9", 1, false, 0},
      {"1.2.5", "1.2.9", 2, false, 0},  {"", "", 0, false, 0},             {"2", "10", 0, false, -1},
      {"1.b", "1.ab", 0, false, 1},     {"1.a", "1.ab", 0, false, -1},     {"", "0.0", 0, false, 0},
  };
  for (const Case& c : cases) {
    int result = CompareVersion(c.a, c.b, c.members, c.build);
    // The result is reduced to -1, 0 or 1, since the cases fix only its sign.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(FormatText, PlaceholdersInTurn) {
  // Each '%' takes the next argument in turn, and every other character is copied.
  EXPECT_EQ(FormatText("%_%", "srv", "a_b"), "srv_a_b");
  // A '%' with no argument left is dropped, and unused arguments are ignored.
  EXPECT_EQ(FormatText("a%b%c", "X"), "aXbc");
  EXPECT_EQ(FormatText("%%", 1, 2), "12");
  EXPECT_EQ(FormatText("n=%", 42), "n=42");
  EXPECT_EQ(FormatText("none", "ignored"), "none");
  // Thirty-two arguments make it throw EPelkException.
  EXPECT_THROW(FormatTextArgs("%", StringArray(32, "x")), EPelkException);
}

TEST(TextShaping, TokensPaddingAndComparisons) {
  std::string text = "a,b,c";
  // StrToken returns the text before the first separator and leaves what follows it. With no
  // separator it returns everything and empties the text.
  EXPECT_EQ(StrToken(text, ","), "a");
  EXPECT_EQ(text, "b,c");
  text = "abc";
  EXPECT_EQ(StrToken(text, ","), "abc");
  EXPECT_EQ(text, "");
  // PadLeft counts characters, not bytes: the two-byte character counts as one, so two zeros bring
  // it to 3.
  EXPECT_EQ(PadLeft("\xC3\xA9", 3, '0'), "00\xC3\xA9");
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadLeft("abcd", 2), "abcd");
  // Dropping more characters than there are gives an empty string.
  EXPECT_EQ(DropLastChars("abc", 5), "");
  EXPECT_EQ(ReplaceChar("a/b/c", '/', '_'), "a_b_c");
  // The position is 1-based: "lo w" starts at the fourth character of "Hello World", and 0 means
  // not found.
  EXPECT_EQ(PosIgnoreCase("LO w", "Hello World"), 4);
  EXPECT_EQ(PosIgnoreCase("x", "abc"), 0);
  EXPECT_EQ(CompareStrCase("abc", "ABC", false), 0);
  EXPECT_GT(CompareStrCase("abc", "ABC", true), 0);
  // When one text is a prefix of the other, the result is the length difference, here 2 minus 4.
  EXPECT_EQ(CompareStrCase("ab", "abcd", true), -2);
  EXPECT_EQ(CompareStrRange("hello", "", 1, 2, true), -1);
  EXPECT_EQ(CompareStrRange("hello", "help", 1, 9, true), -2);
  EXPECT_EQ(CompareStrRange("hello", "help", 1, 3, true), 0);
  // Start 4 is 1-based and the compare ignores case, so the fourth characters 'l' and 'P' give 'l'
  // minus 'p'.
  EXPECT_EQ(CompareStrRange("hello", "helP", 4, 1, false), 'l' - 'p');
  // The search runs backward from index 2, passing 'b' and finding '/' at index 1.
  EXPECT_EQ(FindCharBackward("a/b/c", 2, '/').value_or(99), 1u);
  EXPECT_FALSE(HasCharBackward("abc", 10, '/'));
  // With `false` the match ignores case, giving index 1. StrIsOneOf matches case exactly.
  EXPECT_EQ(StrArrayIndex("B", {"a", "b"}, false), 1);
  EXPECT_FALSE(StrIsOneOf("B", {"a", "b"}));
  // Single bytes are classed, so a byte above 0x7F can count as a letter.
  EXPECT_TRUE(IsLetterOrDigitChar('\xE9'));
  EXPECT_FALSE(IsLetterOrDigitChar('\xD7'));
  EXPECT_EQ(CaseFoldChar('\xC9'), '\xE9');
}

TEST(StringArrayHelper, ListMethods) {
  // Add refuses "x" as a duplicate when its second argument is true, refuses "w" when it is in the
  // third argument, and otherwise appends, which gives 8 items.
  StringArray list = {"x", "", "y", "", "y", "y", "z"};
  StringArrayHelper helper(list);
  EXPECT_FALSE(helper.Add("x", true));
  EXPECT_FALSE(helper.Add("w", false, {"w"}));
  EXPECT_TRUE(helper.Add("x"));
  EXPECT_EQ(list.size(), 8u);
  // Removes the empty strings.
  helper.RemoveValues();
  EXPECT_EQ(list, (StringArray{"x", "y", "y", "y", "z", "x"}));
  // With `true` every "y" goes, while Remove("x") below drops only the first "x".
  EXPECT_TRUE(helper.Remove("y", true));
  EXPECT_EQ(list, (StringArray{"x", "z", "x"}));
  EXPECT_TRUE(helper.Remove("x"));
  EXPECT_FALSE(helper.Remove("nope"));
  EXPECT_EQ(helper.Join(", "), "z, x");
  // AddUnique skips what is already listed and repeats within its argument, so only one "q" is
  // added.
  helper.AddUnique({"q", "q", "z"});
  EXPECT_EQ(list, (StringArray{"z", "x", "q"}));

  StringArray aab = {"a", "a", "b"};
  // Duplicates present in both lists are kept.
  EXPECT_EQ(StringArrayHelper(aab).Intersect({"a", "a"}), (StringArray{"a", "a"}));
  StringArray empty;
  EXPECT_EQ(StringArrayHelper(empty).Join(","), "");
}

}  // namespace
}  // namespace rz
