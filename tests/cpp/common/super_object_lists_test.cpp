// Superobject list helpers: splitting, membership, text lists and the in-place sort.
#include "common/values/super_object_lists.h"

#include <gtest/gtest.h>

#include <climits>

namespace rz {
namespace {

// Splits into a superobject array and converts it back to strings, so each case can compare plain
// string vectors.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  return SOArrayToStrings(SplitStringToSOArray(text, separator));
}

TEST(SuperObjectLists, SplitAndCut) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(Split("a,,b", ","), (Texts{"a", "", "b"}));
  // A trailing separator adds no empty piece, but a leading one does (next case), and an empty
  // middle piece is kept.
  EXPECT_EQ(Split("a,", ","), (Texts{"a"}));
  EXPECT_EQ(Split(",a", ","), (Texts{"", "a"}));
  EXPECT_EQ(Split("x::y", "::"), (Texts{"x", "y"}));
  EXPECT_EQ(Split("", ","), Texts{});
  // An empty separator does not split, so the whole text comes back as one piece.
  EXPECT_EQ(Split("a,b", ""), Texts{"a,b"});
  std::string head, rest = "k=v=w";
  // Only the first separator cuts: `head` gets "k" and `rest` keeps "v=w" with its later
  // separators.
  CutFirstToken(head, rest, "=");
  EXPECT_EQ(head, "k");
  EXPECT_EQ(rest, "v=w");
}

TEST(SuperObjectLists, TextListsAndMembership) {
  using Texts = std::vector<std::string>;
  // A string is split on commas without trimming, so "a, b" gives " b" with its blank.
  EXPECT_EQ(SOToStringArray(SuperObject::NewString("a, b")), (Texts{"a", " b"}));
  EXPECT_EQ(SOToStringArray(SuperObject::NewString("")), Texts{""});
  // Non-string members come back as their compact JSON text.
  EXPECT_EQ(SOToStringArray(SuperObject::Parse(R"([1,"x",{"k":true}])")), (Texts{"1", "x", R"({"k":true})"}));
  EXPECT_EQ(SOToStringArray(nullptr), Texts{});
  // SOArrayToStrings takes arrays only: a plain string gives no items, unlike SOToStringArray.
  EXPECT_EQ(SOArrayToStrings(SuperObject::NewString("a")), Texts{});

  SuperObjectPtr list = SuperObject::Parse(R"([1,"a","B"])");
  // Matching is on string members only and is case-sensitive: the number 1 never matches "1", and
  // "A" does not match "a".
  EXPECT_FALSE(SOArrayContainsString("1", list));
  EXPECT_FALSE(SOArrayContainsString("A", list));
  EXPECT_TRUE(SOArrayContainsString("B", list));
  EXPECT_FALSE(SOArrayContainsString("a", nullptr));
}

TEST(SuperObjectLists, SortInPlace) {
  SuperObjectPtr numbers = SuperObject::Parse("[1,3,2]");
  // With `true` as the third argument the order is descending; the empty braces keep the default
  // compare.
  SortSOArray(numbers, {}, true);
  EXPECT_EQ(numbers->AsJson(), "[3,2,1]");
  // Numbers by value, the rest by text.
  SuperObjectPtr mixed = SuperObject::Parse(R"([3,"b",10,"a",2.5,null])");
  SortSOArray(mixed);
  EXPECT_EQ(mixed->AsJson(), R"([null,2.5,3,10,"a","b"])");
  // Integers beyond 64 bits are numbers too, in exact order (their doubles would tie).
  SuperObjectPtr big = SuperObject::Parse(
      "[18446744073709551617,9223372036854775807,-9223372036854775809,18446744073709551616,1e30,"
      "-9223372036854775808]");
  // 18446744073709551616 and 18446744073709551617 both round to the same double (2 to the 64th),
  // so only an integer compare puts them in order.
  SortSOArray(big);
  EXPECT_EQ(big->AsJson(),
            "[-9223372036854775809,-9223372036854775808,9223372036854775807,18446744073709551616,"
            "18446744073709551617,1e+30]");
  // A compare function of the caller's: by length of the text.
  SuperObjectPtr words = SuperObject::Parse(R"(["ccc","a","bb"])");
  // The caller's function returns negative, zero or positive, like CompareInt64.
  SortSOArray(words, [](const SuperObjectPtr& a, const SuperObjectPtr& b) {
    return CompareInt64(static_cast<int64_t>(a->AsString().size()), static_cast<int64_t>(b->AsString().size()));
  });
  EXPECT_EQ(words->AsJson(), R"(["a","bb","ccc"])");
  // A null list and a one-item list are accepted and left unchanged.
  SortSOArray(nullptr);
  SuperObjectPtr single = SuperObject::Parse("[1]");
  SortSOArray(single);
  EXPECT_EQ(single->AsJson(), "[1]");
  // CompareInt64 returns exactly -1, 0 or 1, even for LLONG_MIN against LLONG_MAX, whose
  // difference would overflow int64_t.
  EXPECT_EQ(CompareInt64(LLONG_MIN, LLONG_MAX), -1);
  EXPECT_EQ(CompareInt64(LLONG_MAX, LLONG_MIN), 1);
  EXPECT_EQ(CompareInt64(5, 5), 0);
}

}  // namespace
}  // namespace rz
