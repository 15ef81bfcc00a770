// The process-wide peer-cache process: replaced and freed by other threads while downloads use it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "download/pelk_wget.h"
#include "peercache/peer_cache_process.h"
#include "peer_cache_fixture.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

TEST(PeerCacheProcess, InitReplacesTheProcessAndMayTakeTheCurrentOnesSettings) {
  PeerCacheSettings settings;
  settings.Port = 1234;
  settings.InterfaceName = "lo";
  ASSERT_TRUE(InitPeerCache("one", settings, "secret", ""));
  std::weak_ptr<PelkMGetProcess> first = PeerCacheProcess();
  // Only the global holds the first process: its settings are copied before it goes.
  const PeerCacheSettings& current = first.lock()->Settings();
  ASSERT_TRUE(InitPeerCache("two", current, "secret", ""));
  EXPECT_TRUE(first.expired());
  PelkMGetProcessPtr second = PeerCacheProcess();
  EXPECT_EQ(second->Settings().Uuid, "two");
  EXPECT_EQ(second->Settings().Port, 1234u);
  EXPECT_FALSE(second->Running());
  EXPECT_TRUE(FreePeerCache());
  EXPECT_FALSE(FreePeerCache());
  EXPECT_FALSE(PeerCacheProcess());
}

// A peer on loopback holds the file; downloads go through the process-wide process, which other
// threads keep replacing and freeing meanwhile.
TEST(PeerCacheProcess, DownloadsSurviveTheProcessBeingReplacedAndFreed) {
  TempDir dir;
  PeerCacheSettings peer;
  peer.InterfaceName = "lo";
  peer.CachePermPath = dir / "peer/perm";
  peer.CacheTempPath = dir / "peer/temp";
  peer.LimitMBPerSec = 6;  // long enough for the process to be replaced under each download
  peer.Options = kDefaultPeerCacheOptions;
  const std::string hash = WriteFile(dir / "peer/perm/file", 3 << 20);
  std::filesystem::rename(dir / "peer/perm/file", dir / ("peer/perm/" + hash));
  const std::unique_ptr<PelkMGetProcess> serving = StartService(peer);

  PeerCacheSettings client = peer;
  client.CachePermPath = dir / "client/perm";
  client.CacheTempPath = dir / "client/temp";
  client.BroadcastTimeoutMS = 500;
  client.HttpTimeoutMS = 2000;
  client.CacheTempMinBytes = 1 << 30;  // the client keeps no copy: every round goes to the peer
  ASSERT_TRUE(InitPeerCache("client", client, "s3cret", ""));

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      if (i % 3 == 2) FreePeerCache();
      else InitPeerCache("client", client, "s3cret", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int fromPeer = 0, finished = 0;
  for (int round = 0; round < 4; ++round) {
    download::PelkWgetOptions options;
    options.hashHex = hash;
    options.peerCache = PeerCacheProcess();
    if (!options.peerCache) options.peerCache = std::make_shared<PelkMGetProcess>(client, "s3cret", "");
    uint32_t steps = 0;
    options.peerSteps = &steps;
    std::string target = dir / ("got" + std::to_string(round));
    try {
      if (download::PelkWget("http://127.0.0.1:9/never-reached", target, options)) ++finished;
      if (steps & StepBit(WgetStep::AlternateSuccess)) ++fromPeer;
    } catch (const EPelkException& error) {
      ADD_FAILURE() << error.what();
    }
  }
  stop = true;
  churn.join();
  FreePeerCache();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(fromPeer, 4);
}

}  // namespace
}  // namespace rz::peercache_tests
