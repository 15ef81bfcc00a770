// Safe zip extraction against archives made by Python's zipfile, hostile ones included.
#include "common/zip/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <tuple>

#include "test_support.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::RunPython;
using test::ScratchDir;

// Builds a zip at `path`; `body` is Python using the open ZipFile `z` and `info(name, mode)`.
void MakeZip(const std::string& path, const std::string& body) {
  RunPython(
      "import zipfile, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "def info(name, mode):\n"
      "    i = zipfile.ZipInfo(name, (2020, 5, 17, 10, 20, 30))\n"
      "    i.create_system = 3\n"
      "    i.external_attr = mode << 16\n"
      "    return i\n"
      "with zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED) as z:\n" + body);
}

// Every path below `root`, relative, sorted: what an extraction left on disk.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(item.path(), root).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeZipEntryName, NormalisesOrRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"a\\b.txt", "a/b.txt"}, {"./a//b", "a/b"}, {"dir/", "dir/"},
      {"a..b", "a..b"},       {"..a/b", "..a/b"},       {"../x", nullptr}, {"/abs", nullptr},
      {"a/../../x", nullptr}, {"a/../b", nullptr},      {"..\\x", nullptr}, {"C:/x", nullptr},
      {"c:x", nullptr},       {"./A:", nullptr},       {"\\\\srv\\x", nullptr},  {"", nullptr},     {".", nullptr},
      {"a\nb", nullptr},
  };
  for (auto [name, expected] : cases) {
    std::optional<std::string> safe = SafeZipEntryName(name);
    if (expected)
      EXPECT_EQ(safe.value_or("<refused>"), expected) << name;
    else
      EXPECT_FALSE(safe) << name << " -> " << *safe;
  }
}

TEST(ExtractZip, WritesFilesFoldersModesAndTimes) {
  ScratchDir dir;
  MakeZip(dir / "ok.zip",
          "    z.writestr('top.txt', b'top')\n"
          "    z.writestr(info('bin/', 0o40755), b'')\n"
          "    z.writestr(info('bin/run.sh', 0o104755), b'#!/bin/sh\\n')\n"
          "    z.writestr('deep/er/file.bin', bytes(range(256)) * 5000)\n"
          "    z.writestr('win\\\\style.txt', b'w')\n");
  std::vector<std::string> written = ExtractZip(dir / "ok.zip", dir / "out/target");
  EXPECT_EQ(written, (std::vector<std::string>{"top.txt", "bin/", "bin/run.sh", "deep/er/file.bin", "win/style.txt"}));
  fs::path out = dir.Path() / "out/target";
  EXPECT_EQ(ReadAll(out / "top.txt"), "top");
  EXPECT_EQ(ReadAll(out / "deep/er/file.bin").size(), 256u * 5000);
  EXPECT_EQ(ReadAll(out / "win/style.txt"), "w");
  struct stat info {};
  ASSERT_EQ(stat((out / "bin/run.sh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07000, 0u) << "set-user-id must not survive extraction";
  EXPECT_NE(info.st_mode & 0100, 0u);
  EXPECT_EQ(Tree(out).size(), 8u) << "no temporary file left behind";
}

TEST(ExtractZip, HostileArchivesWriteNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"../x", "    z.writestr('fine.txt', b'1')\n    z.writestr('../x', b'evil')\n"},
      {"/abs", "    z.writestr('fine.txt', b'1')\n    z.writestr(zipfile.ZipInfo('/abs'), b'evil')\n"},
      {"a/../../x", "    z.writestr('fine.txt', b'1')\n    z.writestr('a/../../x', b'evil')\n"},
      {"..\\x", "    z.writestr('fine.txt', b'1')\n    z.writestr('..\\\\x', b'evil')\n"},
      {"link", "    z.writestr('fine.txt', b'1')\n    z.writestr(info('link', 0o120777), b'/etc/passwd')\n"},
      {"fifo", "    z.writestr('fine.txt', b'1')\n    z.writestr(info('fifo', 0o10644), b'')\n"},
      {"fine.txt", "    z.writestr('fine.txt', b'1')\n    z.writestr('fine.txt', b'2')\n"},
      {"./fine.txt", "    z.writestr('fine.txt', b'1')\n    z.writestr('./fine.txt', b'2')\n"},
  };
  for (auto [entry, body] : cases) {
    ScratchDir dir;
    MakeZip(dir / "bad.zip", body);
    fs::create_directories(dir.Path() / "sandbox/target");
    try {
      ExtractZip(dir / "bad.zip", dir / "sandbox/target");
      ADD_FAILURE() << entry << " was extracted";
    } catch (const EZipEntryError& error) {
      EXPECT_EQ(error.Message(), std::string("Error extracting file from zip ") + entry);
    }
    EXPECT_EQ(Tree(dir.Path() / "sandbox"), std::vector<std::string>{"target"}) << entry;
  }
}

TEST(ExtractZip, LinksAlreadyInTheTargetAreNotFollowed) {
  ScratchDir dir;
  fs::create_directories(dir.Path() / "outside");
  fs::create_directories(dir.Path() / "target");
  test::WriteAll(dir / "outside/secret", "keep");
  fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "target/linkdir");
  fs::create_symlink(dir.Path() / "outside/secret", dir.Path() / "target/linkfile");
  fs::create_hard_link(dir.Path() / "outside/secret", dir.Path() / "target/hardlink");

  MakeZip(dir / "via-folder.zip", "    z.writestr('linkdir/new', b'evil')\n");
  EXPECT_THROW(ExtractZip(dir / "via-folder.zip", dir / "target"), EZipEntryError);

  MakeZip(dir / "via-file.zip", "    z.writestr('linkfile', b'evil')\n    z.writestr('hardlink', b'evil')\n");
  ExtractZip(dir / "via-file.zip", dir / "target");
  EXPECT_FALSE(fs::is_symlink(dir.Path() / "target/linkfile"));
  EXPECT_EQ(ReadAll(dir / "target/linkfile"), "evil");
  EXPECT_EQ(ReadAll(dir / "target/hardlink"), "evil");
  EXPECT_EQ(Tree(dir.Path() / "outside"), std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadAll(dir / "outside/secret"), "keep");
}

TEST(ExtractZip, ProgressCancelsAndSizeLimitRefuses) {
  ScratchDir dir;
  MakeZip(dir / "two.zip", "    z.writestr('one', b'1' * 1000)\n    z.writestr('two', b'2' * 1000)\n");

  ZipExtractOptions cancelling;
  std::vector<std::string> seen;
  cancelling.progress = [&](uint64_t done, uint64_t total, const std::string& name) {
    EXPECT_EQ(total, 2u);
    seen.push_back(name);
    if (done == 1) throw EPelkUserCanceled();
  };
  EXPECT_THROW(ExtractZip(dir / "two.zip", dir / "cancel", cancelling), EPelkUserCanceled);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Tree(dir.Path() / "cancel"), std::vector<std::string>{"one"});

  ZipExtractOptions small;
  small.maxTotalSize = 1500;
  EXPECT_THROW(ExtractZip(dir / "two.zip", dir / "small", small), EZipEntryError);

  ZipExtractOptions onlyTwo;
  onlyTwo.filter = [](const std::string& name) { return name == "two"; };
  std::string data = ReadAll(dir / "two.zip");
  EXPECT_EQ(ExtractZipBuffer(data, dir / "buffer", onlyTwo), std::vector<std::string>{"two"});

  EXPECT_THROW(ExtractZip(dir / "missing.zip", dir / "x"), EPelkException);
}

// One of the archives of tests/python/hostile_zips.py.
void MakeHostileZip(const std::string& kind, const std::string& path) {
  RunPython("import runpy, sys\nsys.argv = ['hostile_zips.py', '" + kind + "', '" + path + "']\nrunpy.run_path('" +
            RZ_SOURCE_DIR "/tests/python/hostile_zips.py', run_name='__main__')\n");
}

TEST(ExtractZip, EntriesSharingBytesAreRefusedBeforeAnythingIsWritten) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"overlapping", "e01", "entry data overlaps e00"},
      {"into_directory", "e00", "entry data overlaps the central directory"},
  };
  for (auto [kind, entry, detail] : cases) {
    ScratchDir dir;
    MakeHostileZip(kind, dir / "bomb.zip");
    std::string data = ReadAll(dir / "bomb.zip");
    for (bool fromBuffer : {false, true}) {
      try {
        if (fromBuffer)
          ExtractZipBuffer(data, dir / "out");
        else
          ExtractZip(dir / "bomb.zip", dir / "out");
        ADD_FAILURE() << kind << " was extracted";
      } catch (const EZipEntryError& error) {
        EXPECT_EQ(error.Entry(), entry) << kind;
        EXPECT_EQ(error.Detail(), detail) << kind;
      }
      EXPECT_FALSE(fs::exists(dir.Path() / "out")) << kind;
    }
  }
}

// A small file system of its own, so that "full" is real; skipped where mounting is not allowed.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    fs::create_directories(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(ExtractZip, ArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  ScratchDir dir;
  SmallFileSystem small(dir / "small");
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  MakeHostileZip("zeros", dir / "big.zip");  // 2 MiB of zeros in a few kilobytes
  MakeZip(dir / "fits.zip", "    z.writestr('f', b'x' * 100000)\n");
  std::string message = test::FailureInChild([&] { ExtractZip(dir / "big.zip", dir / "small/target/sub"); });
  EXPECT_TRUE(message.starts_with("Not enough free space to extract into " + (dir / "small/target/sub") + ": "))
      << message;
  EXPECT_FALSE(fs::exists(dir.Path() / "small/target"));
  EXPECT_EQ(ExtractZip(dir / "fits.zip", dir / "small/target"), std::vector<std::string>{"f"});
}

TEST(ExtractZip, ArchivePathMustBeARegularFile) {
  test::HostilePaths paths(1);
  for (const auto& [name, reason] : paths.Refused()) {
    if (name == paths.sparse) continue;  // archives have no size bound
    std::string message = test::FailureInChild([&, name = name] { ExtractZip(name, paths.dir / "out"); });
    EXPECT_EQ(message, "Cannot read file " + name + ": " + reason);
  }
}

}  // namespace
}  // namespace rz
