// Pairs of files replaced, deleted and read as one.
#include "common/file_pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/test_support.h"
#include "common/unique_fd.h"

namespace rz {
namespace {

using test::ScratchDir;

constexpr uint64_t kLimit = 1 << 20;

// Sets or clears a file's immutable flag, while which no rename replaces the file.
bool SetImmutable(const std::string& path, bool immutable) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!file || ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A file made immutable for the scope, so that its folder can still be removed after it.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : path_(std::move(path)), set_(SetImmutable(path_, true)) {}
  ~ImmutableFile() {
    if (set_) SetImmutable(path_, false);
  }
  bool Set() const { return set_; }

 private:
  std::string path_;
  bool set_;
};

TEST(FilePair, ReadersNeverSeeHalfOfAReplacement) {
  ScratchDir dir;
  FilePair names{dir / "client.crt", dir / "client.pem"};
  ReplaceFilePair(names, "0", "0");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> mismatches;
  std::mutex mismatchesLock;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        FilePairRead read = ReadFilePair(names, kLimit, kLimit);
        ++reads;
        if (read.first == read.second.str() && read.firstError.empty() && read.secondError.empty()) continue;
        std::lock_guard<std::mutex> guard(mismatchesLock);
        mismatches.push_back(read.first + "/" + std::string(read.second.str()) + " " + read.firstError +
                             read.secondError);
      }
    });
  }
  for (int generation = 1; generation <= 100 || reads < 100; ++generation) {
    std::string text = std::to_string(generation);
    ReplaceFilePair(names, text, text);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatched reads, the first: " << mismatches.front();
}

TEST(FilePair, ADeletedPairIsNoPairUntilItIsWrittenAgain) {
  ScratchDir dir;
  FilePair names{dir / "client.crt", dir / "client.pem"};

  // Names never written here are read as they are: missing files are errors.
  FilePairRead never = ReadFilePair(names, kLimit, kLimit);
  EXPECT_FALSE(never.withdrawn);
  EXPECT_EQ(never.firstError, "Cannot open file " + names.first + ": No such file or directory");
  EXPECT_EQ(never.secondError, "Cannot open file " + names.second + ": No such file or directory");

  ReplaceFilePair(names, "certificate", "key");
  DeleteFilePair(names);
  EXPECT_TRUE(ReadFilePair(names, kLimit, kLimit).withdrawn);

  ReplaceFilePair(names, "certificate 2", "key 2");
  FilePairRead again = ReadFilePair(names, kLimit, kLimit);
  EXPECT_FALSE(again.withdrawn);
  EXPECT_EQ(again.first, "certificate 2");
  EXPECT_EQ(again.second.str(), "key 2");

  // Only a pair gone whole is withdrawn: one file removed by someone else is an error.
  DeleteFilePair(names);
  { std::ofstream(names.second) << "stray key"; }
  FilePairRead half = ReadFilePair(names, kLimit, kLimit);
  EXPECT_FALSE(half.withdrawn);
  EXPECT_FALSE(half.firstError.empty());
  EXPECT_EQ(half.second.str(), "stray key");
}

TEST(FilePair, AReplacementRefusedOnOneNameLeavesTheOldPair) {
  ScratchDir dir;
  FilePair names{dir / "client.crt", dir / "client.pem"};
  ReplaceFilePair(names, "certificate", "key");
  struct stat info {};
  ASSERT_EQ(stat(names.second.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string elsewhere = dir / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  ASSERT_EQ(unlink(names.second.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), names.second.c_str()), 0);
  EXPECT_THROW(ReplaceFilePair(names, "new certificate", "new key"), EPelkException);
  EXPECT_EQ(FileToString(names.first), "certificate");
  EXPECT_EQ(FileToString(elsewhere), "untouched");
}

TEST(FilePair, ACertificateThatCannotBeReplacedTakesBackTheNewKeyFromWhereItWasWritten) {
  // The key's folder is reached through a link that a thread turns between two folders while
  // pairs are written; the certificate cannot be replaced. What is left each time is the old
  // certificate with no key in the folder the key was written to, and the other folder's key
  // untouched.
  ScratchDir dir;
  std::string one = dir / "one", two = dir / "two", link = dir / "keys";
  ASSERT_EQ(mkdir(one.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(two.c_str(), 0700), 0);
  ASSERT_EQ(symlink(one.c_str(), link.c_str()), 0);
  FilePair names{dir / "client.crt", link + "/client.pem"};
  { std::ofstream(names.first) << "old certificate"; }
  ImmutableFile certificate(names.first);
  if (!certificate.Set()) GTEST_SKIP() << "no immutable files here";

  std::atomic<bool> done{false};
  std::thread turner([&] {
    std::string turned = dir / "keys.turned";
    for (bool toTwo = true; !done; toTwo = !toTwo) {
      unlink(turned.c_str());
      if (symlink((toTwo ? two : one).c_str(), turned.c_str()) == 0) rename(turned.c_str(), link.c_str());
    }
  });
  std::vector<std::string> faults;
  for (int round = 0; round < 40; ++round) {
    for (const std::string& folder : {one, two}) std::ofstream(folder + "/client.pem") << "other key";
    EXPECT_THROW(ReplaceFilePair(names, "new certificate", "new key"), EPelkException);
    std::string seen;
    for (const std::string& folder : {one, two})
      seen += " " + TryFileToString(folder + "/client.pem", kLimit).value_or("none");
    if (seen != " other key none" && seen != " none other key")
      faults.push_back("round " + std::to_string(round) + ", the two keys:" + seen);
  }
  done = true;
  turner.join();
  EXPECT_EQ(FileToString(names.first), "old certificate");
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

}  // namespace
}  // namespace rz
