// The cache folders: files found by their hash only, later copies checked, the temporary folder
// kept within its limits, sub-folders by the hash's first digits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "peercache/peer_cache_store.h"
#include "peer_cache_fixture.h"
#include "support/slowdown.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// A temporary folder under dir that takes files of any size and holds 1 MB.
PeerCacheSettings TempFolderOfOneMegabyte(const TempDir& dir) {
  PeerCacheSettings settings;
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 1;
  settings.CacheTempMaxMB = 1;
  return settings;
}

TEST(PeerCacheStore, FindsFilesByHashOnlyAndKeepsTheTemporaryFolderWithinItsLimits) {
  TempDir dir;
  PeerCacheSettings settings;
  settings.CachePermPath = dir / "perm";
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 100;
  settings.CacheTempMaxMB = 1;
  settings.CachePermMinBytes = 10;
  PeerCacheStore store(settings);

  std::string permanent = WriteFile(dir / "perm/placeholder", 10);
  std::filesystem::rename(dir / "perm/placeholder", dir / ("perm/" + permanent));
  std::string small = WriteFile(dir / "perm/placeholder", 9, 8);
  std::filesystem::rename(dir / "perm/placeholder", dir / ("perm/" + small));
  WriteFile(dir / "secret.txt", 10);
  EXPECT_EQ(store.Find(permanent), dir / ("perm/" + permanent));
  EXPECT_FALSE(store.Find(small)) << "below CachePermMinBytes";
  for (const char* name : {"../secret.txt", "..", "/etc/passwd", "", "placeholder"}) EXPECT_FALSE(store.Find(name)) << name;

  std::string tiny = WriteFile(dir / "tiny", 99, 2);
  EXPECT_FALSE(store.Add(dir / "tiny", tiny)) << "below CacheTempMinBytes";
  std::string first = WriteFile(dir / "first", 600000, 3);
  ASSERT_TRUE(store.Add(dir / "first", first));
  EXPECT_EQ(store.SizeOf(first), 600000);
  // A second file puts the folder over 1 MB: the older one goes.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(dir / ("temp/" + first), old);
  std::string second = WriteFile(dir / "second", 600000, 4);
  ASSERT_TRUE(store.Add(dir / "second", second));
  EXPECT_FALSE(store.Find(first));
  EXPECT_TRUE(store.Find(second));
  EXPECT_TRUE(store.Find(permanent)) << "the permanent folder is never purged";
}

TEST(PeerCacheStore, LaterCopiesAreCheckedAgainstTheHashBeforeTheyAreNamed) {
  TempDir dir;
  PeerCacheSettings settings;
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 1;
  PeerCacheStore store(settings);
  std::string good = WriteFile(dir / "good", 5000, 5);
  std::string other = WriteFile(dir / "other", 5000, 6);
  // "other" no longer holds what its hash says (as when a file changes after its download).
  WriteFile(dir / "other", 5000, 7);
  ASSERT_TRUE(store.AddLater(dir / "other", other));
  ASSERT_TRUE(store.AddLater(dir / "good", good));
  const auto giveUp = std::chrono::steady_clock::now() + rz::test::Stretched(std::chrono::seconds(5));
  while (!store.Find(good) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(store.Find(good));
  EXPECT_FALSE(store.Find(other)) << "copied in the queue's order, so its check is over";
}

TEST(PeerCacheStore, SubFoldersByTheHashsFirstDigits) {
  TempDir dir;
  PeerCacheSettings settings = TempFolderOfOneMegabyte(dir);
  settings.Options = PeerCacheOptionBit(PeerCacheOption::CacheTempSubFolders);
  PeerCacheStore store(settings);
  std::string first = WriteFile(dir / "first", 600000, 3);
  ASSERT_TRUE(store.Add(dir / "first", first));
  EXPECT_EQ(store.Find(first), dir / ("temp/" + first.substr(0, 2) + "/" + first));
  std::filesystem::last_write_time(*store.Find(first), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  std::string second = WriteFile(dir / "second", 600000, 4);
  ASSERT_TRUE(store.Add(dir / "second", second));
  EXPECT_FALSE(store.Find(first)) << "the limits reach into the sub-folders";
  EXPECT_TRUE(store.Find(second));
}

// Old hash-named files are purged from the folder and its sub-folders only: not two levels down,
// not behind a link to a folder elsewhere.
TEST(PeerCacheStore, PurgeReachesOneSubFolderDownAndFollowsNoLink) {
  TempDir dir;
  PeerCacheStore store(TempFolderOfOneMegabyte(dir));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::create_directories(dir / "temp/ab/cd");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "temp/linked");
  std::string names[3];
  const std::string places[3] = {"temp/ab/", "temp/ab/cd/", "elsewhere/"};
  for (int i = 0; i < 3; ++i) {
    names[i] = WriteFile(dir / "placeholder", 400000, 10 + i);
    std::filesystem::rename(dir / "placeholder", dir / (places[i] + names[i]));
    std::filesystem::last_write_time(dir / (places[i] + names[i]), old);
  }
  std::string fresh = WriteFile(dir / "fresh", 700000, 20);
  ASSERT_TRUE(store.Add(dir / "fresh", fresh));
  EXPECT_FALSE(std::filesystem::exists(dir / (places[0] + names[0])));
  EXPECT_TRUE(std::filesystem::exists(dir / (places[1] + names[1])));
  EXPECT_TRUE(std::filesystem::exists(dir / (places[2] + names[2])));
  EXPECT_TRUE(store.Find(fresh));
}

}  // namespace
}  // namespace rz::peercache_tests
