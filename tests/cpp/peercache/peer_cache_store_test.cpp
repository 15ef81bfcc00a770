// The cache folders: files found by their hash only, later copies checked, the temporary folder
// kept within its limits, sub-folders by the hash's first digits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "download/pelk_wget.h"
#include "peercache/peer_cache_fetcher.h"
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

// A copy out of the cache replaces a destination as any writer of ours does (its mode and owner
// kept); a copy on its way into the cache that a killed run left goes once it is old.
TEST(PeerCacheStore, CopiesOutKeepTheReplacedFilesModeAndStaleCopiesInGo) {
  TempDir dir;
  PeerCacheSettings settings = TempFolderOfOneMegabyte(dir);
  settings.CacheTempMaxMin = 1;
  std::filesystem::create_directories(dir / "temp");
  std::string cached = WriteFile(dir / "placeholder", 5000, 30);
  std::filesystem::rename(dir / "placeholder", dir / ("temp/" + cached));
  std::string dest = dir / "dest.bin";
  WriteFile(dest, 10, 31);
  chmod(dest.c_str(), 0640);
  if (geteuid() == 0) { ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0); }
  PeerFetcher fetcher(settings, SecretText("s3cret"), SecretText());
  download::PelkWgetOptions options;
  options.hashHex = cached;
  WgetSteps steps = 0;
  ASSERT_TRUE(fetcher.Download("http://127.0.0.1:9/dest.bin", dest, options, steps, false));
  EXPECT_TRUE(steps & StepBit(WgetStep::FromCache));
  EXPECT_EQ(Sha256Hex(FileToString(dest)), cached);
  struct stat info {};
  ASSERT_EQ(stat(dest.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (geteuid() == 0) { EXPECT_EQ(info.st_uid, 65534u); }

  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::string stale = dir / ("temp/" + AsideFileName(cached)), fresh = dir / ("temp/" + AsideFileName(cached));
  std::string foreign = dir / ("temp/" + AsideFileName("notes"));
  for (const std::string& name : {stale, fresh, foreign}) WriteFile(name, 10, 32);
  for (const std::string& name : {stale, foreign}) std::filesystem::last_write_time(name, old);
  PeerCacheStore store(settings);
  std::string added = WriteFile(dir / "added", 5000, 33);
  ASSERT_TRUE(store.Add(dir / "added", added));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh)) << "perhaps on its way in";
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "not the cache's";
}

// A copy into the cache or out of it reads to the end of its source, whatever size a stat
// reported: a /proc file reports none.
TEST(PeerCacheStore, CopiesInAndOutReadToTheEndOfTheirSource) {
  const std::string source = "/proc/filesystems";
  const std::string content = FileToString(source);
  const std::string hash = Sha256Hex(content);
  TempDir dir;
  PeerCacheSettings settings;
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 0;
  PeerCacheStore store(settings);
  ASSERT_TRUE(store.Add(source, hash));
  ASSERT_TRUE(store.Find(hash));
  EXPECT_EQ(FileToString(*store.Find(hash)), content);

  PeerCacheSettings linked;
  linked.CachePermPath = dir / "perm";
  linked.CachePermMinBytes = 0;
  std::filesystem::create_directories(dir / "perm");
  std::filesystem::create_symlink(source, dir / ("perm/" + hash));
  PeerFetcher fetcher(linked, SecretText("s3cret"), SecretText());
  download::PelkWgetOptions options;
  options.hashHex = hash;
  WgetSteps steps = 0;
  std::string dest = dir / "dest";
  ASSERT_TRUE(fetcher.Download("http://127.0.0.1:9/dest", dest, options, steps, false));
  EXPECT_TRUE(steps & StepBit(WgetStep::FromCache));
  EXPECT_EQ(FileToString(dest), content);
}

}  // namespace
}  // namespace rz::peercache_tests
