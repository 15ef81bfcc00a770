// Whole-file helpers, file searches, zip extraction into a folder, and the identity helpers.
#include "common/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "common/exceptions.h"
#include "common/host_identity.h"
#include "common/random_text.h"
#include "common/settings/settings.h"
#include "test_support.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(Files, ReadWriteAppendAndAtomicReplace) {
  ScratchDir dir;
  std::string file = dir / "f.bin";
  std::string binary("a\0b\xff", 4);
  // Bytes are kept as they are, NUL and 0xFF included; the second call appends instead of
  // truncating.
  StringToFile(file, binary);
  StringToFile(file, "tail", true);
  EXPECT_EQ(FileToString(file), binary + "tail");
  StringToFile(file, "new");
  EXPECT_EQ(FileToString(file), "new");
  EXPECT_THROW(FileToString(dir / "missing"), EPelkException);
  // A missing parent folder is an error; it is not created.
  EXPECT_THROW(StringToFile(dir / "no/such/dir", "x"), EPelkException);

  chmod(file.c_str(), 0640);
  fs::create_symlink(file, dir.Path() / "link");
  // Replacing through a link writes the link's target and keeps the target's mode 0640, checked
  // below.
  WriteFileAtomically(dir / "link", "replaced");
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "link")) << "the link stays, its target is replaced";
  EXPECT_EQ(FileToString(file), "replaced");
  struct stat info {};
  stat(file.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // Only the file and the link remain, so no temporary was left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(Files, WholeFileReadsRefuseWhatIsNotABoundedRegularFile) {
  // The size is one past the default read bound, for the entry refused as larger than it.
  test::HostilePaths paths(kDefaultReadLimit + 1);
  for (const auto& [name, words] : paths.Refused()) {
    for (bool tolerant : {false, true}) {
      // Each read runs in a child that reports its error text; the tolerant reader must refuse
      // these paths with the same message, since only a missing file is answered with nothing.
      std::string message = test::FailureInChild([&, name = name] {
        if (tolerant)
          TryFileToString(name);
        else
          FileToString(name);
      });
      // Only a refusal for size carries the bound in its message.
      EXPECT_EQ(message, "Cannot read file " + name + ": " + words + (words == "larger than" ? " 67108864 bytes" : ""))
          << (tolerant ? "TryFileToString" : "FileToString");
    }
  }
  EXPECT_EQ(FileToString(paths.link), "linked");
  // A bound equal to the file's six bytes is accepted; one byte less is refused.
  EXPECT_EQ(FileToString(paths.link, 6), "linked") << "a file of exactly the bound is read";
  EXPECT_THROW(FileToString(paths.link, 5), EPelkException);
  EXPECT_FALSE(TryFileToString(paths.dir / "missing"));
  // A file whose size says nothing of its content is held to the bound while it is read.
  EXPECT_EQ(test::FailureInChild([] { FileToString("/proc/self/status", 100); }),
            "Cannot read file /proc/self/status: larger than 100 bytes");
  // Unbounded, the same file reads past 100 bytes, so the failure above came from the bound
  // applied during the read.
  EXPECT_GT(FileToString("/proc/self/status").size(), 100u);
}

// Writers open what a caller names: a FIFO there must fail at once (not wait for a reader), and
// nothing but a regular file is written or replaced.
TEST(Files, WritersRefuseWhatIsNotARegularFileWithoutWaiting) {
  test::HostilePaths paths(0);
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> writers = {
      {"StringToFile", [](const std::string& name) { StringToFile(name, "x"); }},
      {"StringToFile append", [](const std::string& name) { StringToFile(name, "x", true); }},
      {"WriteSecretFile", [](const std::string& name) { WriteSecretFile(name, "x"); }},
      {"WriteFileAtomically", [](const std::string& name) { WriteFileAtomically(name, "x"); }},
  };
  for (const auto& [what, write] : writers) {
    for (const std::string& name : {paths.fifo, paths.folder}) {
      // The child is bounded by the second argument: "<hung>" means a writer waited on the FIFO,
      // and an empty text means it wrote without failing, so both are checked.
      std::string message = test::FailureInChild([&, &write = write] { write(name); }, 20);
      EXPECT_NE(message, "<hung>") << what << " " << name;
      EXPECT_NE(message, "") << what << " wrote " << name;
    }
    EXPECT_EQ(test::FailureInChild([&, &write = write] { write(paths.fifo); }, 20),
              "Cannot write file " + paths.fifo + ": not a regular file")
        << what;
    // The FIFO is still there, so no writer replaced it with a regular file.
    EXPECT_TRUE(fs::is_fifo(paths.fifo)) << what;
  }
}

// The safe writer in a caller's folder: a link there is refused, not written through, and a
// writer that does not commit leaves the old file and no temporary behind.
TEST(Files, AtomicWriterRefusingLinksLeavesOthersFilesAlone) {
  test::HostilePaths paths(0, "elsewhere");
  // With kRefuse the link itself is refused; its target keeps its content and the link stays a
  // link.
  EXPECT_EQ(test::FailureInChild([&] { WriteFileAtomically(paths.link, "chosen", ExistingLink::kRefuse); }),
            "Cannot write file " + paths.link + ": not a regular file");
  EXPECT_EQ(FileToString(paths.dir / "real"), "elsewhere");
  EXPECT_TRUE(fs::is_symlink(paths.link));

  std::string file = paths.dir / "kept";
  StringToFile(file, "old");
  {
    AtomicFileWriter writer(file, ExistingLink::kRefuse);
    // The writer goes out of scope without Commit, so the old content must survive.
    writer.Write("half");
  }
  EXPECT_EQ(FileToString(file), "old");
  WriteFileAtomically(file, "new", ExistingLink::kRefuse);
  EXPECT_EQ(FileToString(file), "new");
  // Neither the abandoned writer nor the committed one leaves a ".tmp" name behind.
  for (const auto& entry : fs::directory_iterator(paths.dir.Path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// What the one writer serves beyond whole content: a file written aside under a name of its own
// (a download's ".part") put in place by the same rules and never removed by the writer; a copy
// of an open file; a file that must replace none.
TEST(Files, AtomicWriterTakesOverAFileWrittenAsideCopiesAndCommitsOnlyANewFile) {
  test::HostilePaths paths(0, "elsewhere");
  std::string file = paths.dir / "kept";
  StringToFile(file, "old");
  chmod(file.c_str(), 0640);
  // As root the file is given another owner, so the commit below must carry owner as well as mode.
  if (geteuid() == 0) { ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0); }
  StringToFile(file + ".part", "downloaded");
  using Aside = AtomicFileWriter::WrittenAside;
  { AtomicFileWriter uncommitted(file, ExistingLink::kRefuse, Aside{"kept.part"}); }
  EXPECT_EQ(FileToString(file + ".part"), "downloaded") << "kept for its maker to resume";
  // Commit moves the aside file into place: its content replaces the old, the ".part" name is
  // gone, and the old file's mode and owner are kept.
  AtomicFileWriter(file, ExistingLink::kRefuse, Aside{"kept.part"}).Commit();
  EXPECT_EQ(FileToString(file), "downloaded");
  EXPECT_FALSE(fs::exists(file + ".part"));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the mode of the file it replaced";
  if (geteuid() == 0) { EXPECT_EQ(std::pair(info.st_uid, info.st_gid), std::pair(65534u, 65534u)); }

  StringToFile(paths.dir / "link.part", "x");
  // The aside file is fine, but the target is a link, and kRefuse refuses it.
  EXPECT_EQ(test::FailureInChild([&] { AtomicFileWriter(paths.link, ExistingLink::kRefuse, Aside{"link.part"}); }),
            "Cannot write file " + paths.link + ": not a regular file");
  // The aside name is resolved in the target's folder, here the FIFO, which is refused as a source
  // without waiting.
  EXPECT_EQ(test::FailureInChild([&] { AtomicFileWriter(file, ExistingLink::kRefuse, Aside{"fifo"}); }, 20),
            "Cannot read file " + paths.fifo + ": not a regular file");
  EXPECT_EQ(FileToString(paths.dir / "real"), "elsewhere");

  // A copy follows the source from its offset; a copy that must replace none loses to a file there.
  std::string source = paths.dir / "source";
  // A five-byte prefix then 3 MiB of 'c'; the lseek to 5 makes the copy start after the prefix.
  StringToFile(source, "skip-" + std::string(3 << 20, 'c'));
  {
    UniqueFd in = OpenRegularFile(source, kAnyFileSize);
    lseek(in.Get(), 5, SEEK_SET);
    AtomicFileWriter copy(paths.dir / "copy", ExistingLink::kRefuse);
    copy.CopyFrom(in.Get(), source);
    // CommitNew answers true when no file held the name.
    EXPECT_TRUE(copy.CommitNew());
  }
  EXPECT_EQ(FileToString(paths.dir / "copy"), std::string(3 << 20, 'c'));
  AtomicFileWriter second(paths.dir / "copy", ExistingLink::kRefuse);
  second.Write("second");
  // A file now holds the name, so CommitNew answers false and the first copy is kept whole.
  EXPECT_FALSE(second.CommitNew());
  EXPECT_EQ(FileToString(paths.dir / "copy"), std::string(3 << 20, 'c'));
  for (const auto& entry : fs::directory_iterator(paths.dir.Path()))
    EXPECT_FALSE(IsAsideFileName(entry.path().filename().string())) << entry.path();
}

// A copy reads to the end a read finds: /proc reports no size at all and /sys a page, whatever
// they hold. A copy from an offset copies the rest.
TEST(Files, AtomicWriterCopiesToTheEndWhateverSizeAStatReported) {
  ScratchDir dir;
  for (const char* source : {"/proc/version", "/proc/filesystems", "/sys/devices/system/cpu/online"}) {
    // Sources this host cannot read are skipped.
    if (access(source, R_OK) != 0) continue;
    const std::string expected = FileToString(source);
    ASSERT_FALSE(expected.empty()) << source;
    for (off_t offset : {off_t{0}, off_t{3}}) {
      UniqueFd in = OpenRegularFile(source, kAnyFileSize);
      ASSERT_EQ(lseek(in.Get(), offset, SEEK_SET), offset) << source;
      AtomicFileWriter copy(dir / "copy", ExistingLink::kRefuse);
      copy.CopyFrom(in.Get(), source);
      copy.Commit();
      // From offset 3 the copy holds all but the first three bytes, whatever size the file
      // reported.
      EXPECT_EQ(FileToString(dir / "copy"), expected.substr(static_cast<size_t>(offset))) << source << " @" << offset;
    }
  }
}

// The writer for a file below a caller's folder: no link on the way from the folder to the file
// is followed, while the folder itself may be reached through one.
TEST(Files, AtomicWriterBelowAFolderRefusesLinksOnTheWay) {
  ScratchDir dir;
  fs::create_directories(dir.Path() / "root/sub");
  fs::create_directories(dir.Path() / "outside");
  test::WriteAll(dir / "outside/real", "elsewhere");
  fs::create_directory_symlink(dir.Path() / "root", dir.Path() / "root-link");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "root/linked");
  // root-link leads to root, root/linked to outside, and root/sub/real to outside/real.
  fs::create_symlink(dir.Path() / "outside/real", dir.Path() / "root/sub/real");
  const struct {
    std::string root, rel, failure;  // "" when written
  } cases[] = {
      {dir / "root-link", "sub/new", ""},
      {dir / "root", "./sub//new", ""},
      {dir / "root", "linked/real", "Cannot write file " + dir / "root/linked/real" + ": a link or a file is in its path"},
      {dir / "root", "sub/real", "Cannot write file " + dir / "root/sub/real" + ": not a regular file"},
      {dir / "root", "sub/real/x", "Cannot write file " + dir / "root/sub/real/x" + ": a link or a file is in its path"},
      {dir / "root", "../outside/real", "Cannot write file " + dir / "root/../outside/real" + ": its name leaves the folder"},
      {dir / "root", "missing/x", "Cannot create file " + dir / "root/missing/x" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string failure;
    try {
      WriteFileBelow(c.root, c.rel, "written");
    } catch (const EPelkException& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure) << c.rel;
  }
  EXPECT_EQ(FileToString(dir / "root/sub/new"), "written");
  // No case wrote through a link: the outside file and the link are as they were.
  EXPECT_EQ(FileToString(dir / "outside/real"), "elsewhere");
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "root/sub/real"));
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(Files, FindFilesByMaskTypeAndDepth) {
  ScratchDir dir;
  fs::create_directories(dir.Path() / "sub/deeper");
  for (const char* name : {"a.txt", "b.log", "sub/c.txt", "sub/deeper/d.txt"}) test::WriteAll(dir / name, "x");
  fs::create_directory_symlink(dir.Path() / "sub", dir.Path() / "loop");
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // The third argument chooses full paths over bare names and the fourth descends into subfolders;
  // "loop" is not followed, or c.txt and d.txt would appear twice.
  EXPECT_EQ(sorted(FindFiles(dir.Path().string(), "*.txt", false, false)), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(sorted(FindFiles(dir.Path().string(), "*.txt", false, true)),
            (std::vector<std::string>{"a.txt", "c.txt", "d.txt"}));
  EXPECT_EQ(sorted(FindFiles(dir.Path().string(), "*", true, true)),
            (std::vector<std::string>{dir / "a.txt", dir / "b.log", dir / "sub/c.txt", dir / "sub/deeper/d.txt"}));
  // Only real folders are listed: the "loop" link to a folder is not among them.
  EXPECT_EQ(sorted(FindFiles(dir.Path().string(), "*", false, false, kFindDirectory)),
            (std::vector<std::string>{"sub"}));
  // A missing folder gives no names instead of an error.
  EXPECT_TRUE(FindFiles(dir / "missing", "*", true, true).empty());
}

// Counts this process's open descriptors; the listing's own descriptor adds the same one to each
// count.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(DirectoryListing, SkipsTheDotsAndClosesOnAThrow) {
  ScratchDir dir;
  for (const char* name : {"a", "b", ".hidden"}) StringToFile(dir / name, "");
  fs::create_directory(dir / "sub");
  std::vector<std::string> names;
  // Next ends with nullptr; "." and ".." are skipped while other names starting with a dot are
  // not.
  for (DirectoryListing listing(dir.Path().string()); const dirent* entry = listing.Next();) names.push_back(entry->d_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b", "sub"}));

  const size_t before = OpenDescriptors();
  EXPECT_THROW(
      {
        DirectoryListing listing(dir.Path().string());
        while (listing.Next()) throw EPelkException("stop");
      },
      EPelkException);
  // The listing left by the throw closed its descriptor, so the count is back where it was.
  EXPECT_EQ(OpenDescriptors(), before);

  // A listing of an open folder reads it from the start and leaves the caller's descriptor open.
  UniqueFd folder(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t count = 0;
  for (int round = 0; round < 2; ++round) {
    DirectoryListing listing(folder.Get());
    // Each round counts 4, so a listing from a descriptor starts from the beginning even after an
    // earlier listing read it to the end.
    for (count = 0; listing.Next();) ++count;
  }
  EXPECT_EQ(count, 4u);
  // fcntl would fail on a closed descriptor; its flags show it still open with FD_CLOEXEC.
  EXPECT_EQ(fcntl(folder.Get(), F_GETFD), FD_CLOEXEC);
  EXPECT_FALSE(DirectoryListing(dir / "missing"));
  // A listing of a missing folder tests false and answers nullptr at once.
  EXPECT_EQ(DirectoryListing(dir / "missing").Next(), nullptr);
}

TEST(Files, UnzipFileToDirNamesTheFailingEntry) {
  ScratchDir dir;
  test::RunPython("import zipfile\nwith zipfile.ZipFile('" + (dir / "z.zip") +
                  "', 'w') as z:\n    z.writestr('ok/a.txt', 'a')\n    z.writestr('../evil', 'e')\n");
  try {
    UnzipFileToDir(dir / "z.zip", dir / "out");
    FAIL() << "extracted";
  } catch (const EPelkException& error) {
    EXPECT_STREQ(error.what(), "Error extracting file from zip ../evil");
  }
  // The climbing entry was not written beside the target folder.
  EXPECT_FALSE(fs::exists(dir.Path() / "evil"));
}

TEST(Identity, UserDomainAndProcessUser) {
  setenv("LOGNAME", "jdoe", 1);
  // GetCurrentUserName reads LOGNAME.
  EXPECT_EQ(GetCurrentUserName(), "jdoe");
  std::string domain = GetDnsDomain();
  EXPECT_EQ(GetUserAtDomain(), domain.empty() ? "jdoe" : "jdoe@" + domain);
  EXPECT_FALSE(ProcessUserName().empty());
  // ProcessUserName comes from the process's account, so it differs from the name set in the
  // environment unless the tests run as that account.
  EXPECT_NE(ProcessUserName(), "jdoe") << "the account of the process, not the environment's claim";
  EXPECT_EQ(GetUserAppDir("app"), HomeDir() + "/app");
  // ProcessRandomBytes gives the same bytes on every call within a process, and they are not left
  // at their zero-initialised value.
  EXPECT_EQ(ProcessRandomBytes(), ProcessRandomBytes());
  EXPECT_NE(ProcessRandomBytes(), (std::array<uint8_t, 24>{}));
}

}  // namespace
}  // namespace rz
