// The regular-expression wrapper: groups, repeated search, modifiers and limits.
#include "text/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/slowdown.h"

namespace rz::text {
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

// Long subjects are matched by the pattern with a report at each attempt: it must mean what the
// pattern means, whatever the pattern opens with, holds at its top level or leaves open at its end.
TEST(Regex, LongSubjectsKeepThePatternsMeaning) {
  const std::string pad(5000, '-');
  struct Case {
    const char* pattern;
    uint32_t flags;
    std::string subject;
    std::optional<std::string> whole, group;
  };
  const Case cases[] = {
      {"x|(y)z", Regex::kDefault, pad + "yz", "yz", "y"},
      {"(*UTF)(*LIMIT_MATCH=1000000)\\x{e9}(.)", Regex::kDefault, pad + "\xC3\xA9x", "\xC3\xA9x", "x"},
      {"\\Qa|b", Regex::kDefault, pad + "a|b", "a|b", std::nullopt},
      {"\\Qa|b", Regex::kDefault, pad + "b", std::nullopt, std::nullopt},
      {"(?x) b (c) # a comment to the end", Regex::kDefault, pad + "bc", "bc", "c"},
      {"(?i)B(C)|q", Regex::kUtf, pad + "bc", "bc", "c"},
      {"^-(-)", Regex::kDefault, pad, "--", "-"},
  };
  for (const Case& test : cases) {
    Regex regex(test.pattern, test.flags);
    auto match = regex.Find(test.subject);
    ASSERT_EQ(match.has_value(), test.whole.has_value()) << test.pattern;
    if (!match) continue;
    EXPECT_EQ(match->groups[0], test.whole) << test.pattern;
    if (match->groups.size() > 1) {
      EXPECT_EQ(match->groups[1], test.group) << test.pattern;
    }
  }
}

// Every start position of (a)*[cd] on a text of "a" costs the rest of the text. Each call is
// bounded as a whole, its searches together, with the match limit's error; a short subject and a
// search whose attempts cost little are not touched by it. A text that lacks a character every
// match needs (the "c" of (a)*c) does not match, however long.
TEST(Regex, CallsAreBoundedInTimeOverAllTheirAttempts) {
  const std::string as(600000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Regex("(a)*c").Matches(as + as));
  EXPECT_FALSE(Regex("(A)*C", Regex::kCaseless).Find(as));
  // The calls that succeed do work well inside the bound, even sanitized on a loaded machine.
  EXPECT_TRUE(Regex("(A)*C", Regex::kCaseless).Find(std::string(60000, 'a') + "c"));
  std::thread other([&] { EXPECT_THROW(Regex("(a)*[cd]").Matches(as), ERegexError); });
  // No step back that the match limit counts: only the bound in time sees it.
  EXPECT_THROW(Regex("(?=a)a*+[cd]").FindAll(as), ERegexError);
  other.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::Stretched(std::chrono::seconds(60)));
  EXPECT_FALSE(Regex("(a)*c").Matches(std::string(4000, 'a')));
  std::string numbers;
  for (int i = 0; i < 50000; ++i) numbers += std::to_string(i) + ' ';
  EXPECT_EQ(Regex("\\d+").FindAll(numbers).size(), 50000u);
}

}  // namespace
}  // namespace rz::text
