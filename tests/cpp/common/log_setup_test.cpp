// Log families set up by level name, rotation, and console lines.
#include "common/log/log_setup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fnmatch.h>
#include <stdexcept>

#include "common/base_dir.h"
#include "test_support.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// The body throws the folder it got whenever that differs from the expected one, so an empty
// message is a pass and anything else names the wrong folder.
TEST(SystemLogFolder, WithoutAHomeSetItIsTheAccountsOwnHomeNeverASharedFolder) {
  // Only root can switch to another account, so other runs skip rather than fail.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as an account that cannot write /var/log";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // With neither HOME nor XDG_STATE_HOME set, SystemLogFolder must fall back to the account's own
  // home, here nobody's, plus /.local/state/log.
  const std::string expected = std::string(nobody->pw_dir) + "/.local/state/log";
  std::string message = test::FailureInChild([&] {
    // Supplementary groups and the group ids are changed before the user ids, because once root's
    // user id is dropped the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      throw std::runtime_error("cannot become nobody");
    // Both variables go, so neither can supply the folder.
    unsetenv("HOME");
    unsetenv("XDG_STATE_HOME");
    if (std::string folder = SystemLogFolder(); folder != expected) throw std::runtime_error(folder);
  });
  EXPECT_EQ(message, "");
}

// Level names map to level sets, and a family's file lands in <base>/log when that folder exists,
// else in the system log folder.
TEST(SetupLogFamily, LevelNamesFoldersAndDebugLine) {
  using L = LogLevel;
  // "verbose" gives exactly the "error" set, not a wider one.
  EXPECT_EQ(LevelsForName("verbose"), LevelsForName("error"));
  EXPECT_EQ(LevelsForName("error"), (LogLevels{L::Error, L::LastError, L::Exception, L::ExceptionOS, L::DDDError}));
  EXPECT_FALSE(LevelsForName("debug").Has(L::Trace));
  EXPECT_TRUE(LevelsForName("trace").Has(L::Trace));
  EXPECT_FALSE(LevelsForName("info").Has(L::Debug));

  test::ScratchDir base;
  // The scratch base starts without a log folder, which selects the system folder below.
  SetBaseDir(base.Path().string());
  // <base>/log missing: the system log folder.
  SetupLogFamily("peercache", "warning", "peercache", "");
  EXPECT_EQ(LogFamilyNamed("peercache").FilePath(), SystemLogFolder() + "/peercache.log");
  fs::create_directory(base.Path() / "log");
  // A debug setup prints one line naming the level and the file, and the extension of
  // "peercache.txt" is replaced by .log.
  std::string output = test::CaptureStdout(0, [] { SetupLogFamily("peercache", "debug", "peercache.txt", ""); });
  EXPECT_EQ(output, "[DEBUG] Logging peercache with level=debug to " + (base / "log/") + "peercache.log\n");
  SetupLogFamily("peercache", "debug", "peercache.txt", "");
  LogFamily& family = LogFamilyNamed("peercache");
  EXPECT_EQ(family.FilePath(), base / "log/peercache.log");
  EXPECT_EQ(family.AutoFlushSeconds(), 1);
  // An absolute file path keeps only its file name and moves under the folder given as the fourth
  // argument; the call returns an empty string.
  EXPECT_EQ(SetupLogFamily("peercache", "", "/x/other.log", base / "log"), "");
  EXPECT_EQ(family.Levels(), LevelsForName("debug")) << "an empty level name keeps the levels";
  EXPECT_EQ(family.FilePath(), base / "log/other.log");
  // The flush interval goes back to 60 although the levels stay at debug, so it follows the level
  // name given, not the levels kept.
  EXPECT_EQ(family.AutoFlushSeconds(), 60);
  // Clears the base directory so later tests do not log into this scratch folder.
  SetBaseDir("");
}

// About 10 KB of lines against a small size limit and a count of 3 leave exactly three files: the
// current one plus .1 and .2, the number placed before the extension.
TEST(LogFamily, RotatesIntoNumberedFiles) {
  test::ScratchDir dir;
  LogFamily family("rot.log");
  family.SetDestinationFolder(dir.Path().string());
  family.SetLevels({LogLevel::Info});
  family.SetRotation(3, 1);
  for (int i = 0; i < 100; ++i) family.Log(LogLevel::Info, std::string(100, 'x'));
  EXPECT_TRUE(fs::exists(dir / "rot.log"));
  EXPECT_TRUE(fs::exists(dir / "rot.1.log"));
  EXPECT_TRUE(fs::exists(dir / "rot.2.log"));
  EXPECT_FALSE(fs::exists(dir / "rot.3.log"));
  // The 200 bytes of slack allow for one line and its prefix written past the limit.
  EXPECT_LE(fs::file_size(dir / "rot.1.log"), 1024u + 200);
}

// The scope writes an enter line when built and a leave line when destroyed; both levels must be
// enabled for either to appear.
TEST(LogTraceScope, EnterAndLeaveLines) {
  test::ScratchDir dir;
  LogFamily family("trace.log");
  family.SetDestinationFolder(dir.Path().string());
  family.SetLevels({LogLevel::Enter, LogLevel::Leave});
  { LogTraceScope scope("ReadIndex", family); }
  std::string text = test::ReadAll(dir / "trace.log");
  EXPECT_EQ(fnmatch("* enter ReadIndex\n* leave ReadIndex\n", text.c_str(), 0), 0) << text;
}

// Lines before SetConsoleMode(true) and lines below WARNING are dropped; in the pattern, brackets
// are escaped because fnmatch reads [ as a character class.
TEST(LogToConsole, WarningsAndAboveInConsoleModeOnly) {
  std::string output = test::CaptureStdout(0, [] {
    LogToConsole("quiet", ConsoleLevel::WARNING);
    SetConsoleMode(true);
    LogToConsole("hidden", ConsoleLevel::INFO);
    LogToConsole("disk 100% full", ConsoleLevel::WARNING);
    LogToConsole("bad", ConsoleLevel::CRITICAL);
  });
  const std::string stamp = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
  EXPECT_EQ(fnmatch((stamp + " \\[WARNING\\] disk 100% full\n" + stamp + " \\[CRITICAL\\] bad\n").c_str(),
                    output.c_str(), 0),
            0)
      << output;
}

}  // namespace
}  // namespace rz
