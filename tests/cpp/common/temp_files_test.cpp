// Temporary names and their clean-up, with links planted inside registered folders.
#include "common/temp_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fnmatch.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "test_support.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Points HOME at a fresh scratch folder for each test, so the user temporary folder lands inside
// it. TearDown restores the saved HOME.
class TempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // An unset HOME is saved as "", so TearDown leaves it set to an empty value rather than unset.
    savedHome_ = home ? home : "";
    setenv("HOME", home_.Path().c_str(), 1);
  }
  void TearDown() override { setenv("HOME", savedHome_.c_str(), 1); }
  // Built before SetUp and destroyed after TearDown, removing everything the test left under it.
  ScratchDir home_;
  std::string savedHome_;
};

TEST_F(TempFilesTest, UniqueNamesAreMadeExclusivelyAndCleanedWithEverythingInside) {
  std::string tempDir = GetUserTempDir();
  // The user temporary folder is HOME plus ".local/pelk/tmp/", with a trailing slash, and others
  // get no permissions on it.
  EXPECT_EQ(tempDir, home_ / ".local/pelk/tmp/");
  EXPECT_EQ(fs::status(tempDir).permissions() & fs::perms::others_all, fs::perms::none);

  // With these arguments the name is also created, as an empty folder: the temporary folder plus
  // eight characters from A-Z, 0-9 and '_'.
  std::string made = GetUniqueTempName("", "", true, true);
  const std::string random8 = "[A-Z0-9_][A-Z0-9_][A-Z0-9_][A-Z0-9_][A-Z0-9_][A-Z0-9_][A-Z0-9_][A-Z0-9_]";
  EXPECT_EQ(fnmatch((tempDir + random8).c_str(), made.c_str(), 0), 0) << made;
  EXPECT_TRUE(fs::is_empty(made));
  // The prefix goes before the eight random characters and the suffix after them.
  std::string other = GetUniqueTempName(".sfx", "pre-", true, true);
  EXPECT_EQ(fnmatch((tempDir + "pre-" + random8 + ".sfx").c_str(), other.c_str(), 0), 0) << other;

  // Content, a sub-folder, and links to things outside that must survive.
  ScratchDir outside;
  test::WriteAll(outside / "keep", "k");
  fs::create_directories(fs::path(made) / "sub/deeper");
  test::WriteAll(made + "/sub/deeper/file", "x");
  // Links inside the folder point outside it, so clean-up must remove the links without following
  // them, and `keep` must survive.
  fs::create_directory_symlink(outside.Path(), fs::path(made) / "dirlink");
  fs::create_symlink(outside.Path() / "keep", fs::path(made) / "sub/filelink");
  // Registered but outside the user temporary folder: never deleted.
  ScratchDir foreign;
  RegisterTempDir(foreign.Path().string());
  fs::create_directories(home_.Path() / "victim");
  RegisterTempDir(tempDir + "..");
  // Traced: tempDir is home/.local/pelk/tmp/, and three steps up from tmp reach home, so this
  // names home/victim, which is outside the temporary folder.
  RegisterTempDir(tempDir + "../../../victim");
  std::string tempFile = home_ / "scratch.txt";
  test::WriteAll(tempFile, "t");
  RegisterTempFile(tempFile);
  // A duplicate registration must not make clean-up fail.
  RegisterTempFile(tempFile);

  // The registered file is deleted although it lies outside the temporary folder, while registered
  // folders outside it are kept.
  DeleteTempFiles();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(tempFile));
  EXPECT_TRUE(fs::exists(foreign.Path()));
  EXPECT_TRUE(fs::exists(home_.Path() / "victim"));
  EXPECT_EQ(test::ReadAll(outside / "keep"), "k");
}

// A forked child's clean-up deletes what the child registered, never what its parent did.
TEST_F(TempFilesTest, AForkedChildDeletesOnlyItsOwnFiles) {
  std::string parentsFile = home_ / "parents.txt";
  test::WriteAll(parentsFile, "p");
  RegisterTempFile(parentsFile);
  // Created before the fork, so it is on the parent's list and the child holds a copy of that
  // list.
  std::string parentsDir = GetUniqueTempName("", "", true, true);
  std::string childsFile = home_ / "childs.txt";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string childsDir = GetUniqueTempName("", "", true, true);
    test::WriteAll(childsFile, "c");
    RegisterTempFile(childsFile);
    DeleteTempFiles();
    // The exit status is the child's only report. `_exit` skips exit handlers and test teardown in
    // the child.
    _exit(fs::exists(childsDir) || fs::exists(childsFile) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its own files: " << status;
  // The child's clean-up left the parent's file and folder in place.
  EXPECT_TRUE(fs::exists(parentsFile));
  EXPECT_TRUE(fs::exists(parentsDir));
  // The parent's own clean-up still deletes both, so the child's run did not take them off the
  // parent's list.
  DeleteTempFiles();
  EXPECT_FALSE(fs::exists(parentsFile));
  EXPECT_FALSE(fs::exists(parentsDir));
}

// A forked child draws directory names of its own, not the ones its parent draws next.
TEST_F(TempFilesTest, AForkedChildDrawsDirectoryNamesOfItsOwn) {
  ScratchDir dir;
  const std::string folder = dir.Path().string();
  // One name is drawn before the fork, so whatever state the names come from already exists when
  // the child is copied.
  UniqueTemporaryDirectoryName(folder);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string name = UniqueTemporaryDirectoryName(folder);
    _exit(write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  // The parent closes its own write end, so `read` returns 0 once the child exits. Otherwise the
  // loop below would block forever.
  close(fds[1]);
  std::string childs;
  char buffer[512];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) childs.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(childs.empty());
  // The parent's next draw must differ from the name the child drew.
  EXPECT_NE(childs, UniqueTemporaryDirectoryName(folder));
}

TEST_F(TempFilesTest, DirectoryNamesSkipExistingOnesAndAreNotCreated) {
  ScratchDir dir;
  std::string first = UniqueTemporaryDirectoryName(dir.Path().string());
  // A name is folder + '/' + counter + ".tmp", and the +1 skips the '/'.
  std::string counter = first.substr(dir.Path().string().size() + 1);
  ASSERT_TRUE(counter.ends_with(".tmp")) << first;
  counter.resize(counter.size() - 4);
  // The counter is lowercase hexadecimal.
  EXPECT_TRUE(!counter.empty() && counter.find_first_not_of("0123456789abcdef") == std::string::npos) << first;
  // Only a name is returned: nothing is created on disk.
  EXPECT_FALSE(fs::exists(first));
  fs::create_directory(first);
  // Once a folder with that name exists, the next call skips it.
  EXPECT_NE(UniqueTemporaryDirectoryName(dir.Path().string()), first);
}

// The config folder is XDG_CONFIG_HOME, the application name and a trailing slash.
TEST(UserConfigDir, FollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(GetUserConfigDir(), "/cfg/" + ApplicationName() + "/");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace rz
