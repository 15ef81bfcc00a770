// Pairs of files replaced, deleted and read as one.
#include "common/file_pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/test_support.h"

namespace rz {
namespace {

using test::ScratchDir;

constexpr uint64_t kLimit = 1 << 20;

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

}  // namespace
}  // namespace rz
