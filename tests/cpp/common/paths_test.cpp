// Path joining, command-line options and the base-directory rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/base_dir.h"
#include "common/cmdline.h"
#include "common/paths.h"

namespace rz {
namespace {

// A separator is added only where neither side has one; empty parts vanish, one trailing separator
// is trimmed ("a//" gives "a/"), the second argument adds a final separator, and the third chooses
// the separator.
TEST(MakePath, JoinsWithOneSeparatorWhereNeitherSideHasOne) {
  EXPECT_EQ(MakePath({"a", "b"}), "a/b");
  EXPECT_EQ(MakePath({"a/", "b"}), "a/b");
  EXPECT_EQ(MakePath({"a/", "/b"}), "a//b");
  EXPECT_EQ(MakePath({"", "b"}), "b");
  EXPECT_EQ(MakePath({"a", ""}), "a");
  EXPECT_EQ(MakePath({"/"}), "");
  EXPECT_EQ(MakePath({"a//"}), "a/");
  EXPECT_EQ(MakePath({}, true), "/");
  EXPECT_EQ(MakePath({"a"}, true), "a/");
  EXPECT_EQ(MakePath({"a", "b"}, false, '\\'), "a\\b");
  // The scheme's "//" survives because only the joints between parts are touched.
  EXPECT_EQ(MakeUrlPath({"https://srv/", "api", "v3"}), "https://srv/api/v3");
}

// Relative paths hang from the working folder, "." and ".." fold away lexically (a link is not
// followed), and an absolute path keeps its own root.
TEST(AbsolutePath, FoldsDotsBelowTheWorkingFolder) {
  // Expected values are built from the working folder read at run time.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsolutePath("pkg"), cwd + "/pkg");
  EXPECT_EQ(AbsolutePath("a/./b/../c"), cwd + "/a/c");
  EXPECT_EQ(AbsolutePath("/x/y/../../z"), "/z");
  // Doubled separators fold to one and the trailing one is kept.
  EXPECT_EQ(AbsolutePath("/x//y/"), "/x/y/");
  EXPECT_EQ(AbsolutePath("/.."), "/");
}

// One case: the arguments, the long and short option names, and the value expected, with "def" as
// the default passed in.
struct CmdCase {
  std::vector<std::string> arguments;
  const char* longName;
  const char* shortName;
  std::string expected;
};

// Long options need an attached "=value", so a separate "/x" gives the default, while a bare "-l"
// takes the next argument with its quotes kept; quotes around attached values are stripped, the
// first match wins, and long names match case-sensitively.
TEST(GetCmdParam, ReadsLongAndShortForms) {
  const CmdCase cases[] = {
      {{"--pelkbasedir=/x"}, "pelkbasedir", "", "/x"},
      {{"/pelkbasedir=/x"}, "pelkbasedir", "", "/x"},
      {{"--pelkbasedir", "/x"}, "pelkbasedir", "", "def"},
      {{"--pelkbasedir=\"/a b\""}, "pelkbasedir", "", "/a b"},
      {{"--pelkbasedir=\""}, "pelkbasedir", "", ""},
      {{"--pelkbasedir=a=b"}, "pelkbasedir", "", "a=b"},
      {{"-l", "\"debug\""}, "loglevel", "l", "\"debug\""},
      {{"-ldebug"}, "loglevel", "l", "debug"},
      {{"-l\"info\""}, "loglevel", "l", "info"},
      {{"-l"}, "loglevel", "l", "def"},
      {{"--loglevel=debug", "-linfo"}, "loglevel", "l", "debug"},
      {{"-linfo", "--loglevel=debug"}, "loglevel", "l", "info"},
      // An absolute path is not the short option "l".
      {{"/local/app.py"}, "loglevel", "l", "def"},
      {{"--LOGLEVEL=debug"}, "loglevel", "l", "def"},
  };
  for (const CmdCase& c : cases)
    EXPECT_EQ(GetCmdParam(c.arguments, c.longName, c.shortName, "def"), c.expected) << c.arguments[0];
}

// An empty SetBaseDir removes the override, so PELKBASEDIR is read anew on each call; a non-empty
// one takes precedence over the variable.
TEST(GetBaseDir, EnvironmentIsReadOnEveryCallAndNotCached) {
  SetBaseDir("");
  setenv("PELKBASEDIR", "/first", 1);
  EXPECT_EQ(GetBaseDir(), "/first");
  setenv("PELKBASEDIR", "/second", 1);
  EXPECT_EQ(GetBaseDir(), "/second");
  SetBaseDir("/cached");
  EXPECT_EQ(GetBaseDir(), "/cached");
  // Both the override and the variable are cleared so later tests see neither.
  SetBaseDir("");
  unsetenv("PELKBASEDIR");
}

// A directory is not a file, and an empty path is not either.
TEST(FileExists, DirectoryDoesNotCount) {
  auto dir = std::filesystem::temp_directory_path();
  EXPECT_FALSE(FileExists(dir.string()));
  EXPECT_TRUE(DirectoryExists(dir.string()));
  EXPECT_FALSE(FileExists(""));
}

}  // namespace
}  // namespace rz
