// Version strings: parse, print, part edits, increments and dotted-part comparison.
#include <gtest/gtest.h>

#include <utility>

#include "common/exceptions.h"
#include "packages/version.h"

namespace rz::packages {
namespace {

using P = VersionPart;

struct ParseCase {
  const char* text;
  std::array<int32_t, 5> parts;
  const char* printed;
};

TEST(Version, ParsesAndPrintsBack) {
  // The cases show that build text which is not a 32-bit number is accepted and dropped. A dotted
  // part past 32 bits becomes -1 while the later parts are kept, so "99999999999.1" prints "1".
  // Leading zeros vanish: "007" is 7.
  const ParseCase cases[] = {
      {"0", {0, -1, -1, -1, -1}, "0"},
      {"1.2", {1, 2, -1, -1, -1}, "1.2"},
      {"1.2.3.4-17", {1, 2, 3, 4, 17}, "1.2.3.4-17"},
      {"3.0-rc1", {3, 0, -1, -1, -1}, "3.0"},            // build text that is no number
      {"1.2.3-abc", {1, 2, 3, -1, -1}, "1.2.3"},
      {"1.2.3-4.5", {1, 2, 3, -1, -1}, "1.2.3"},         // dotted build text matches, no number
      {"1.2.3-99999999999", {1, 2, 3, -1, -1}, "1.2.3"}, // beyond 32 bits
      {"99999999999.1", {-1, 1, -1, -1, -1}, "1"},
      {"007.1", {7, 1, -1, -1, -1}, "7.1"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Version v;
    v.parts = {9, 9, 9, 9, 9};  // nothing survives from before the call
    ParseVersion(v, c.text);
    EXPECT_EQ(v.parts, c.parts);
    EXPECT_EQ(VersionToString(v), c.printed);
  }
}

TEST(Version, RefusesWhatIsNoVersion) {
  // Each text must throw. The list covers a fifth dotted part, a leading "v", surrounding spaces,
  // empty parts, an empty or doubly dotted build, an underscore and a leading minus.
  for (const char* text : {"", "1.2.3.4.5", "v1.2", " 1.2", "1.2 ", "1..2", "1.", "1.2-", "1.2-a..b", "1.2-a_b", "-1"}) {
    SCOPED_TRACE(text);
    Version v = ParseVersion("5.5");
    try {
      ParseVersion(v, text);
      ADD_FAILURE() << "accepted";
    } catch (const EPelkException& e) {
      EXPECT_EQ(e.Message(), std::string(text) + " is not a valid version string");
    }
    // A refused text leaves the target exactly as it was before the call.
    EXPECT_EQ(v, ParseVersion("5.5"));
  }
}

TEST(Version, PrintsWithoutExcludedOrAbsentParts) {
  Version v = ParseVersion("1.2.3-4");
  EXPECT_EQ(VersionToString(v, {P::Build}), "1.2.3");
  // Excluded parts are left out and the rest are rejoined, so dropping Minor from 1.2.3-4 gives
  // "1.3-4".
  EXPECT_EQ(VersionToString(v, {P::Minor}), "1.3-4");
  Version gaps;
  gaps.parts = {2, -1, 5, -1, -1};
  // Absent parts leave no empty dot between the parts that are present.
  EXPECT_EQ(VersionToString(gaps), "2.5");
  Version buildOnly;
  buildOnly.parts = {-1, -1, -1, -1, 7};
  // A build alone keeps its dash, and a version with no parts at all prints as the empty string.
  EXPECT_EQ(VersionToString(buildOnly), "-7");
  EXPECT_EQ(VersionToString(Version{}), "");
}

TEST(Version, PartsReadAndWrite) {
  Version v = ParseVersion("1.2.3.4-5");
  EXPECT_EQ(GetVersionPart(v, P::Unknown), -1);
  EXPECT_EQ(GetVersionBuild(v), 5);
  SetVersionPart(v, P::Unknown, 42);
  EXPECT_EQ(v, ParseVersion("1.2.3.4-5"));
  SetVersionBuild(v, 8);
  EXPECT_EQ(VersionToString(v), "1.2.3.4-8");
  EXPECT_TRUE(VersionPartInList(P::Patch, {P::Major, P::Patch}));
  EXPECT_FALSE(VersionPartInList(P::Patch, {}));
}

// P::Unknown raises the build when there is one; in "1.2", which has none, it raises the minor
// part. Later parts are never reset, so raising Minor turns 1.2.3 into 1.3.3.
TEST(Version, IncrementsOnePartAndKeepsTheOthers) {
  struct Case {
    const char* from;
    P part;
    const char* to;
  } cases[] = {
      {"1.2.3-4", P::Unknown, "1.2.3-5"},
      {"1.2", P::Unknown, "1.3"},
      {"1.2.3", P::Minor, "1.3.3"},
      {"1.2.3", P::Major, "2.2.3"},
  };
  for (const Case& c : cases) {
    Version v = ParseVersion(c.from);
    EXPECT_EQ(VersionToString(IncrementVersionPart(v, c.part)), c.to) << c.from;
  }
  Version v = ParseVersion("1.2");
  EXPECT_THROW(
      {
        try {
          IncrementVersionPart(v, P::Patch);
        } catch (const EPelkException& e) {
          EXPECT_EQ(e.Message(), "Cannot incrementing a missing version part");
          throw;
        }
      },
      EPelkException);
  EXPECT_EQ(VersionToString(v), "1.2");
  Version none;
  try {
    // With every part absent, the message ends with the empty printed version.
    IncrementVersionPart(none, P::Unknown);
    ADD_FAILURE();
  } catch (const EPelkException& e) {
    EXPECT_EQ(e.Message(), "Can't increment build of version ");
  }
}

TEST(Version, IncrementAtTheLargestPartIsRefusedAndChangesNothing) {
  // Each part is already 2147483647, the largest 32-bit value, so raising it is refused and the
  // text prints back unchanged.
  for (auto [text, part] : {std::pair{"2147483647", P::Unknown}, std::pair{"1.2147483647", P::Minor},
                            std::pair{"1.2-2147483647", P::Unknown}}) {
    Version v = ParseVersion(text);
    EXPECT_THROW(IncrementVersionPart(v, part), EPelkException) << text;
    EXPECT_EQ(VersionToString(v), text);
  }
}

TEST(Version, ComparesDottedParts) {
  using L = std::vector<std::string>;
  // With 4, only the first four pairs count, so 5 against 9 in the fifth place compares equal;
  // with 0 the fifth pair decides. Numeric parts compare by value, so "04" equals "4".
  EXPECT_LT(CompareVersionParts(L{"10"}, L{"10", "2"}, 4, "0"), 0);
  EXPECT_EQ(CompareVersionParts(L{"22", "04"}, L{"22", "4"}, 4, "0"), 0);
  EXPECT_GT(CompareVersionParts(L{"5", "x"}, L{"5", "10"}, 4, "0"), 0);  // x against 10 as text
  EXPECT_LT(CompareVersionParts(L{"9"}, L{"10"}, 0, "0"), 0);            // numbers, not text
  EXPECT_EQ(CompareVersionParts(L{"1", "2", "3", "4", "5"}, L{"1", "2", "3", "4", "9"}, 4, "0"), 0);
  EXPECT_GT(CompareVersionParts(L{"1", "2", "3", "4", "5"}, L{"1", "2", "3", "4", "1"}, 0, "0"), 0);
  EXPECT_LT(CompareVersionParts(L{"a"}, L{"ab"}, 0, "0"), 0);            // a prefix orders first
  EXPECT_GT(CompareVersionParts(L{"\xc3\xa9"}, L{"z"}, 0, "0"), 0);      // bytes compared unsigned
}

TEST(Version, ConditionOnPackageAndVersion) {
  VersionCondition atLeast{"foo", ">=", "2.0"};
  EXPECT_FALSE(VersionConditionMatches(atLeast, "foo", "1.9"));
  EXPECT_TRUE(VersionConditionMatches(atLeast, "foo", "2.0"));
  EXPECT_TRUE(VersionConditionMatches(atLeast, "foo", "2.1"));
  EXPECT_FALSE(VersionConditionMatches(atLeast, "bar", "2.1"));
  // Package names match case-sensitively.
  EXPECT_FALSE(VersionConditionMatches(atLeast, "Foo", "2.1"));
  // These operators never match, not even on equal versions.
  for (const char* op : {"==", "!=", "<>", ""})
    EXPECT_FALSE(VersionConditionMatches({"foo", op, "2.0"}, "foo", "2.0")) << op;
  // "=" holds 1.2 equal to 1.2.0, and parts compare as numbers, so 1.2.3 is less than 1.2.10.
  EXPECT_TRUE(VersionConditionMatches({"foo", "=", "1.2"}, "foo", "1.2.0"));
  EXPECT_TRUE(VersionConditionMatches({"foo", "<", "1.2.10"}, "foo", "1.2.3"));
  // With the last field true the build counts, so 1.2-4 > 1.2-3; with false the two versions tie
  // and ">" fails.
  EXPECT_TRUE(VersionConditionMatches({"foo", ">", "1.2-3", 0, true}, "foo", "1.2-4"));
  EXPECT_FALSE(VersionConditionMatches({"foo", ">", "1.2-3", 0, false}, "foo", "1.2-4"));
}

}  // namespace
}  // namespace rz::packages
