// The regular-expression wrapper: groups, repeated search, modifiers and limits.
#include "text/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// One compiled pattern matched from several threads at once, each on a subject deep enough to
// need a backtracking stack beyond the first one, gives every thread the whole match.
TEST(Regex, DeepMatchesFromSeveralThreads) {
  const Regex regex("(a|b)*c", Regex::kUtf);
  std::vector<std::string> subjects;
  for (size_t i = 0; i < 8; ++i) subjects.push_back(std::string(100000 + i * 20000, i % 2 ? 'a' : 'b') + "c");
  std::vector<std::thread> threads;
  std::atomic<size_t> right = 0;
  for (const std::string& subject : subjects) {
    threads.emplace_back([&] {
      auto match = regex.Find(subject);
      if (match && match->end == subject.size() && match->groups[1] == subject.substr(0, 1)) ++right;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, subjects.size());
}

}  // namespace
}  // namespace rz
