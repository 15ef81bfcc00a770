// Zip writing and reading checked against Python's zipfile: compression choices, folder entries,
// exclusions, raw copies, and commits that leave the former file intact on failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "common/sanitizer_build.h"
#include "crypto/digest.h"
#include "packages/manifest.h"
#include "packages/source_tree.h"
#include "packages/zip_archive.h"
#include "common/test_support.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// name, compress type (0 stored, 8 deflated), CRC and compressed size of every entry, one a line.
const char* kListEntries = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    for i in z.infolist():
        print(i.filename, i.compress_type, i.CRC, i.compress_size)
)";

std::map<std::string, std::vector<std::string>> ListEntries(const std::string& zip) {
  std::map<std::string, std::vector<std::string>> entries;
  std::istringstream lines(RunPython(kListEntries, Quote(zip)));
  std::string name, type, crc, size;
  while (lines >> name >> type >> crc >> size) entries[name] = {type, crc, size};
  return entries;
}

TEST(ZipDirectory, ChoosesCompressionAndFolderEntriesAndExclusions) {
  ScratchDir dir;
  std::string src = dir / "src";
  std::string big(4000, 'a');
  WriteFile(src + "/PELK/control", "package: x\n" + big);
  WriteFile(src + "/archive.ZIP", big);
  WriteFile(src + "/backup.7z", big);
  WriteFile(src + "/notes.txt", big);
  WriteFile(src + "/tiny.txt", "short");
  WriteFile(src + "/.git/config", big);
  WriteFile(src + "/sub/.git/config", big);
  WriteFile(src + "/setup.pyc", big);
  WriteFile(src + "/logs/b.log", big);
  fs::create_directories(src + "/data");
  fs::create_directories(src + "/deep/er");
  fs::create_directory_symlink("..", src + "/sub/loop");  // a loop back to the root

  std::vector<std::string> added;
  ZipDirectory(added, dir / "out.pelk", src, {"*.log"}, DefaultPackageExcludes());
  auto entries = ListEntries(dir / "out.pelk");

  EXPECT_EQ(entries["PELK/control"][0], "8");
  EXPECT_EQ(entries["archive.ZIP"][0], "0");
  EXPECT_EQ(entries["backup.7z"][0], "0");
  EXPECT_EQ(entries["notes.txt"][0], "8");
  EXPECT_EQ(entries["tiny.txt"][0], "0");  // under 256 bytes: stored
  fs::last_write_time(src + "/notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  ZipDirectory(added, dir / "out.pelk", src, {"*.log"}, DefaultPackageExcludes());
  EXPECT_EQ(RunPython(R"(
import sys, zipfile, os, time
info = zipfile.ZipFile(sys.argv[1]).getinfo('notes.txt')
print(abs(time.mktime(info.date_time + (0, 0, -1)) - os.stat(sys.argv[2]).st_mtime) <= 2)
)",
                      Quote(dir / "out.pelk") + " " + Quote(src + "/notes.txt")),
            "True\n");
  EXPECT_TRUE(entries.count("data/"));
  EXPECT_TRUE(entries.count("deep/er/"));
  EXPECT_FALSE(entries.count("deep/"));
  EXPECT_FALSE(entries.count("PELK/"));
  EXPECT_FALSE(entries.count(".git/config"));
  EXPECT_TRUE(entries.count("sub/.git/config"));
  EXPECT_FALSE(entries.count("setup.pyc"));
  EXPECT_FALSE(entries.count("logs/b.log"));
  EXPECT_TRUE(entries.count("logs/"));  // nothing added below it
  for (const auto& [name, info] : entries) EXPECT_EQ(name.find("loop/loop"), std::string::npos) << name;
  EXPECT_NE(std::find(added.begin(), added.end(), src + "/notes.txt"), added.end());
  EXPECT_NE(std::find(added.begin(), added.end(), "data"), added.end());
}

TEST(ExclusionRule, NamesAreWholePathsAndMasksCrossFolders) {
  struct Case {
    const char* path;
    std::vector<std::string> masks;
    std::vector<std::string> names;
    bool excluded;
  } cases[] = {
      {".git", {}, {".git"}, true},
      {"sub/.git", {}, {".git"}, false},
      {".GIT", {}, {".git"}, true},
      {"pelk/Control", {}, {"PELK/control"}, true},
      {"a.log", {"*.log"}, {}, true},
      {"logs/b.log", {"*.log"}, {}, true},
      {"a.log", {"A.LOG"}, {}, false},
      {"a1", {"a?"}, {}, true},
      {"ab", {"a[!b]"}, {}, false},
      {"ac", {"a[a-c]"}, {}, true},
      {"a\\*", {"a\\*"}, {}, true},  // no escape character: the backslash is itself
  };
  for (const Case& c : cases) EXPECT_EQ(IsExcludedPath(c.path, c.masks, c.names), c.excluded) << c.path;
}

TEST(ZipWriter, CancelledOrFailedCommitLeavesTheFormerFile) {
  ScratchDir dir;
  WriteFile(dir / "src/a.txt", std::string(100000, 'x'));
  WriteFile(dir / "src/b.txt", std::string(100000, 'y'));
  WriteFile(dir / "out.pelk", "former content");

  std::vector<std::string> added;
  ZipProgressHooks hooks;
  hooks.canceled = [] { return true; };
  try {
    ZipDirectory(added, dir / "out.pelk", dir / "src", {}, {}, hooks);
    ADD_FAILURE() << "not cancelled";
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Canceled by user");
  }
  EXPECT_EQ(ReadFile(dir / "out.pelk"), "former content");

  // A source file that vanished (or changed size) before the commit fails it the same way.
  for (const char* kind : {"missing", "vanished", "grown"}) {
    WriteFile(dir / "src/c.txt", std::string(100000, 'c'));
    ZipWriter writer = ZipWriter::Create(dir / "out.pelk");
    writer.AddFile("a", dir / "src/a.txt", false);
    writer.AddFile("c", dir / "src/c.txt", false);
    if (std::string(kind) == "missing") writer.AddFile("gone", dir / "src/gone.txt", false);
    if (std::string(kind) == "vanished") fs::remove(dir / "src/c.txt");
    if (std::string(kind) == "grown") WriteFile(dir / "src/c.txt", std::string(100001, 'c'));
    EXPECT_THROW(writer.Commit(), EPelkException) << kind;
    EXPECT_EQ(ReadFile(dir / "out.pelk"), "former content") << kind;
  }
  fs::remove(dir / "src/c.txt");
  int files = 0;
  for (auto& entry : fs::directory_iterator(dir.Path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1) << "a temporary file was left behind";
}

#if !defined(RZ_ADDRESS_SANITIZER) && !defined(__SANITIZE_THREAD__)
// Memory running out while the files are deflated ahead of libzip (a worker's buffer, or a worker
// thread that cannot be started from inside libzip's callback) fails the commit with an exception
// the caller can catch, and leaves the former file; it must not end the process. The limit on the
// address space is set in a child process; the sanitizers reserve too much address space for it.
TEST(ZipWriter, MemoryRunningOutDuringTheDeflateFailsTheCommitCleanly) {
  ScratchDir dir;
  std::string noise;
  noise.reserve(30 << 20);
  uint64_t seed = 88172645463325252ull;
  while (noise.size() < (30u << 20)) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    noise.append(reinterpret_cast<const char*>(&seed), sizeof seed);
  }
  WriteFile(dir / "big.bin", noise);
  noise = std::string();
  WriteFile(dir / "out.pelk", "former content");
  EXPECT_EXIT(
      {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (24u << 20);
        setrlimit(RLIMIT_AS, &limit);
        int code = 3;
        try {
          ZipWriter writer = ZipWriter::Create(dir / "out.pelk");
          writer.AddFile("big.bin", dir / "big.bin", false);
          writer.Commit();
          code = 0;  // enough memory after all: no harm either
        } catch (const std::exception&) {
          code = ReadFile(dir / "out.pelk") == "former content" ? 0 : 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Writes an incompressible entry to `path` in a child whose files may not grow past `most` bytes
// and prints what the commit raised, on its own line, and whether the former content stayed.
void CommitInChildUnderFileSizeLimit(const std::string& path, rlim_t most) {
  signal(SIGXFSZ, SIG_IGN);  // a write past RLIMIT_FSIZE fails with EFBIG instead of ending the child
  std::string noise;
  for (uint32_t x = 1; noise.size() < 300000;) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  ZipWriter writer = ZipWriter::Create(path, true);
  writer.AddBytes("noise.bin", std::move(noise));
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = most;
  setrlimit(RLIMIT_FSIZE, &limit);
  try {
    writer.Commit();
    std::fprintf(stderr, "committed\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\n%s|%s\n", e.what(), ReadFile(path) == "former content" ? "kept" : "lost");
  }
  std::_Exit(0);
}

// A failed commit names the file and says what failed: libzip's text with the system's reason.
TEST(ZipWriter, FailedCommitNamesTheFileAndTheRealFailure) {
  ScratchDir dir;
  fs::create_directories(dir / "gone");
  WriteFile(dir / "src.txt", std::string(5000, 's'));
  ZipWriter writer = ZipWriter::Create(dir / "gone/p.zip");
  writer.AddFile("src.txt", dir / "src.txt", false);
  fs::remove_all(dir / "gone");
  try {
    writer.Commit();
    ADD_FAILURE() << "committed into a removed folder";
  } catch (const EZipError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write zip file " + dir / "gone/p.zip" + ": Cannot create file " +
                                         dir / "gone/p.zip" + ": No such file or directory");
  }

  WriteFile(dir / "p.zip", "former content");
  EXPECT_EXIT(CommitInChildUnderFileSizeLimit(dir / "p.zip", 100000), ::testing::ExitedWithCode(0),
              "\nUnable to write zip file [^\n]*/p\\.zip: Write error: File too large\\|kept\n");
}

TEST(ZipWriter, RewritesKeepingOtherEntriesRawAndCopiesEntriesUnchanged) {
  ScratchDir dir;
  RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('PELK/control', 'old control')
    z.writestr('PELK/Signature.sha256', 'old sig')
    z.writestr('data/f.bin', bytes(range(256)) * 100)
    z.writestr('é/ü.txt', 'non ascii name')
)",
            Quote(dir / "p.zip"));
  auto before = ListEntries(dir / "p.zip");

  ZipWriter writer = ZipWriter::OpenExisting(dir / "p.zip", {"pelk/control", "PELK/signature.sha256"});
  writer.AddBytes("PELK/control", std::string(1000, 'c'));
  writer.Commit();
  auto after = ListEntries(dir / "p.zip");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after["data/f.bin"], before["data/f.bin"]);
  EXPECT_EQ(after["é/ü.txt"], before["é/ü.txt"]);
  EXPECT_EQ(after["PELK/control"][0], "8");

  ZipReader reader = ZipReader::OpenFile(dir / "p.zip");
  EXPECT_EQ(reader.Read(reader.Locate("PELK/CONTROL")), std::string(1000, 'c'));
  EXPECT_EQ(reader.Locate("missing"), -1);
  EXPECT_EQ(reader.Read(reader.Locate("data/f.bin"), 100), "");  // beyond the limit

  ZipWriter copy = ZipWriter::InMemory();
  copy.CopyEntry(reader, reader.Locate("data/f.bin"));
  copy.CopyEntry(reader, 99);  // outside the entries: nothing
  copy.Commit();
  std::string bytes = copy.TakeBytes();
  ZipReader stripped = ZipReader::OpenMemory(bytes);
  ASSERT_EQ(stripped.Count(), 1u);
  EXPECT_EQ(stripped.Stat(0).compressedSize, reader.Stat(reader.Locate("data/f.bin")).compressedSize);
  EXPECT_EQ(stripped.Read(0), reader.Read(reader.Locate("data/f.bin")));
}

// An archive of `count` entries named e<i>, holding "<tag><i>", in ascending or descending order.
std::string EntriesArchive(const std::string& path, const std::string& tag, int count, bool descending) {
  ZipWriter writer = ZipWriter::Create(path);
  for (int k = 0; k < count; ++k) {
    int i = descending ? count - 1 - k : k;
    writer.AddBytes("e" + std::to_string(i), tag + std::to_string(i));
  }
  writer.Commit();
  return ReadFile(path);
}

TEST(ZipArchive, AFileRenamedIntoPlaceMeanwhileIsNeitherReadNorReplaced) {
  // The file opened is the one read, by the hashing workers and by the rewrite alike: another
  // archive renamed over its path meanwhile (the same names, in another order) changes no hash,
  // and is never replaced by a rewrite of the former one.
  ScratchDir dir;
  const int count = 300;
  EntriesArchive(dir / "p.zip", "former ", count, false);
  ZipReader opened = ZipReader::OpenFile(dir / "p.zip");
  EntriesArchive(dir / "newer.zip", "newer ", count, true);
  fs::rename(dir / "newer.zip", dir / "p.zip");

  Manifest manifest;
  AddZipManifest(manifest, opened, {});
  ASSERT_EQ(manifest.size(), static_cast<size_t>(count));
  for (const ManifestLine& line : manifest)
    EXPECT_EQ(line.hash, crypto::Sha256Hex("former " + line.path.substr(1))) << line.path;

  // A rewrite from the file opened, and one that opened the path before it was replaced.
  ZipWriter fromOpened = ZipWriter::OpenExisting(dir / "p.zip", {}, false, &opened);
  ZipWriter fromPath = ZipWriter::OpenExisting(dir / "p.zip", {});
  const std::string newest = EntriesArchive(dir / "newest.zip", "newest ", 3, false);
  fs::rename(dir / "newest.zip", dir / "p.zip");
  for (ZipWriter* writer : {&fromOpened, &fromPath}) {
    writer->AddBytes("added", "added");
    try {
      writer->Commit();
      ADD_FAILURE() << "committed over another file";
    } catch (const EZipError& e) {
      EXPECT_NE(std::string(e.what()).find("another file took its place while it was rewritten"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(ReadFile(dir / "p.zip"), newest);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "a new file was left";
}

TEST(ZipArchive, AFileWrittenToSinceItWasReadIsNeverReplaced) {
  // zipfile appends an entry in place, over the former directory. A rewrite from a reader that
  // opened the file before is refused as it starts, since the directory it would copy from is no
  // longer the one listed; one that opened the path itself is refused as it commits.
  ScratchDir dir;
  const char* append =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'a'); z.writestr(sys.argv[2], 'x'); z.close()";
  EntriesArchive(dir / "p.zip", "former ", 3, false);
  ZipReader opened = ZipReader::OpenFile(dir / "p.zip");
  RunPython(append, Quote(dir / "p.zip") + " host.txt");
  try {
    ZipWriter::OpenExisting(dir / "p.zip", {}, false, &opened);
    ADD_FAILURE() << "opened";
  } catch (const EZipError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open zip file " + dir / "p.zip" + ": another writer changed it since it was read");
  }

  ZipWriter fromPath = ZipWriter::OpenExisting(dir / "p.zip", {"e0"});
  RunPython(append, Quote(dir / "p.zip") + " later.txt");
  const std::string left = ReadFile(dir / "p.zip");
  fromPath.AddBytes("added", "added");
  try {
    fromPath.Commit();
    ADD_FAILURE() << "committed";
  } catch (const EZipError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write zip file " + dir / "p.zip" + ": Cannot replace file " +
                                         dir / "p.zip" + ": another writer changed it since it was read");
  }
  EXPECT_TRUE(ReadFile(dir / "p.zip") == left) << "the file is not as the other writer left it";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "a new file was left";
}

TEST(ZipWriter, Md5ComputedWhileWritingIsThatOfTheFile) {
  ScratchDir dir;
  std::string noise;
  for (uint32_t x = 1; noise.size() < (3u << 20);) {  // incompressible, so larger than the buffers once written
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  WriteFile(dir / "src/stored.bin", noise);
  WriteFile(dir / "src/deflated.bin", noise.substr(0, 1500000));
  WriteFile(dir / "src/text.txt", std::string(200000, 't'));
  WriteFile(dir / "src/tiny.txt", "tiny");

  ZipWriter writer = ZipWriter::Create(dir / "p.zip", true);
  writer.AddFile("tiny.txt", dir / "src/tiny.txt", false);
  writer.AddFile("stored.bin", dir / "src/stored.bin", true);  // its CRC is patched in after its data
  writer.AddFile("deflated.bin", dir / "src/deflated.bin", false);
  writer.AddBytes("bytes.txt", std::string(5000, 'b'));
  writer.AddFile("text.txt", dir / "src/text.txt", false);
  writer.Commit();
  // Moved away first: the digest must come from the writing, not from reading the file again.
  fs::rename(dir / "p.zip", dir / "moved.zip");
  EXPECT_EQ(writer.Md5(), crypto::Md5Hex(ReadFile(dir / "moved.zip")));
  fs::rename(dir / "moved.zip", dir / "p.zip");
  EXPECT_EQ(ListEntries(dir / "p.zip").size(), 5u);

  // Rewritten with most entries copied as they are; the file keeps its permissions.
  ASSERT_EQ(chmod((dir / "p.zip").c_str(), 0640), 0);
  ZipWriter again = ZipWriter::OpenExisting(dir / "p.zip", {"TINY.TXT"}, true);
  again.AddBytes("added.txt", std::string(3000, 'a'));
  again.Commit();
  fs::rename(dir / "p.zip", dir / "moved.zip");
  EXPECT_EQ(again.Md5(), crypto::Md5Hex(ReadFile(dir / "moved.zip")));
  fs::rename(dir / "moved.zip", dir / "p.zip");
  EXPECT_EQ(ListEntries(dir / "p.zip").size(), 5u);
  struct stat info {};
  ASSERT_EQ(stat((dir / "p.zip").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  ScratchDir dir;
  WriteFile(dir / "not.zip", "hello");
  EXPECT_THROW(ZipReader::OpenFile(dir / "not.zip"), EZipError);
  EXPECT_THROW(ZipReader::OpenFile(dir / "missing.zip"), EZipError);
  EXPECT_THROW(ZipReader::OpenMemory("PK\x03\x04 broken"), EZipError);
}

// libzip opens names itself: a FIFO given as the archive or as a file to add is refused at once,
// where libzip would wait for a writer for ever.
TEST(ZipArchive, FifosAreRefusedWithoutWaiting) {
  test::ScratchDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(test::FailureInChild([&] { ZipReader::OpenFile(fifo); }, 20),
            "Unable to open zip file " + fifo + ": Cannot read file " + fifo + ": not a regular file");
  EXPECT_EQ(test::FailureInChild([&] {
              ZipWriter writer = ZipWriter::Create(dir / "out.zip");
              writer.AddFile("f", fifo, true);
              writer.Commit();
            }, 20),
            "Unable to add " + fifo + " to zip: Cannot read file " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace rz::packages
