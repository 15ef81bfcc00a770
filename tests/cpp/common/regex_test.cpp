// The regular-expression wrapper: groups, repeated search, modifiers and limits.
#include "common/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rz {
namespace {

TEST(Regex, FindGivesGroupsAndOffsets) {
  Regex regex("(\\w+)=(\\d+)?");
  EXPECT_EQ(regex.GroupCount(), 2u);
  auto match = regex.Find("x; key=");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start, 3u);
  EXPECT_EQ(match->end, 7u);
  EXPECT_EQ(*match->groups[1], "key");
  EXPECT_FALSE(match->groups[2]);
  EXPECT_FALSE(regex.Find("abc", 4));
}

TEST(Regex, FindAllStepsOverEmptyMatchesByCharacter) {
  auto collect = [](const Regex& regex, std::string_view text) {
    std::string joined;
    for (const RegexMatch& match : regex.FindAll(text)) joined += "[" + std::string(*match.groups[0]) + "]";
    return joined;
  };
  EXPECT_EQ(collect(Regex("a*"), "ab"), "[a][][]");
  EXPECT_EQ(collect(Regex("x*", Regex::kUtf), "é"), "[][]");
  EXPECT_EQ(collect(Regex("\\d+"), "1 22 333"), "[1][22][333]");
}

TEST(Regex, ModifiersAndErrors) {
  EXPECT_TRUE(Regex("a.b").Matches("a\nb"));
  EXPECT_FALSE(Regex("a$").Matches("a\n"));
  EXPECT_FALSE(Regex("^b").Matches("a\nb"));
  EXPECT_TRUE(Regex("ABC", Regex::kCaseless).Matches("xabc"));
  EXPECT_THROW(Regex("("), ERegexError);
  EXPECT_THROW(Regex("(a+)+$").Matches(std::string(40, 'a') + "b"), ERegexError);
  // An invalid UTF-8 subject is refused in UTF mode rather than read past a character.
  EXPECT_THROW(Regex("a", Regex::kUtf).Matches("\xC3"), ERegexError);
}

// Machine code gives the interpreter's answers, its limits and its refusals included.
TEST(Regex, MachineCodeAnswersAsTheInterpreter) {
  struct Case {
    const char* pattern;
    std::string subject;
  };
  const Case cases[] = {
      {"^pkg-1[0-9]*7 ", "PKG-1237 x"}, {"^pkg-1[0-9]*7 ", "x pkg-17 "}, {"b$", "ab\n"},
      {"(a+)+$", std::string(40, 'a') + "b"},  // past the match limit
      {"a", "\xC3"},                           // not UTF-8
      {"\\w+", std::string(200000, 'x')},
      {"(a|b)*c", std::string(100000, 'a')},  // deeper than the machine code's own stack
  };
  for (const Case& c : cases) {
    for (uint32_t flags : {Regex::kCaseless | Regex::kUtf, Regex::kCaseless | Regex::kUtf | Regex::kJit}) {
      Regex regex(c.pattern, flags);
      std::optional<bool> answer;
      try {
        answer = regex.Matches(c.subject);
      } catch (const ERegexError&) {
      }
      std::optional<bool> expected;
      try {
        expected = Regex(c.pattern, Regex::kCaseless | Regex::kUtf).Find(c.subject).has_value();
      } catch (const ERegexError&) {
      }
      EXPECT_EQ(answer, expected) << c.pattern << " flags " << flags;
    }
  }
}

}  // namespace
}  // namespace rz
