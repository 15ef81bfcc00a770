// The service's one rate limit shared by many clients: each still gets its whole file, none waits
// long between its bytes, and a client that stops reading is still ended near its time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "download/pelk_wget_direct.h"
#include "peercache/peer_cache_network.h"
#include "peercache/peer_cache_node.h"
#include "peercache/peer_cache_store.h"
#include "peer_cache_fixture.h"
#include "support/free_port.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;
using std::chrono::milliseconds;

// A service on loopback serving one file under a limit of `limitMB` MiB per second shared by at
// most `clients` clients, its replies bounded by `timing`: the service's own bounds, which its
// settings do not reach, scaled down so that a test shows in seconds what takes minutes.
struct PacedPeer {
  TempDir dir;
  PeerCacheSettings settings;
  std::string hash;
  std::unique_ptr<PeerCacheNode> node;

  PacedPeer(size_t size, int limitMB, ReplyTiming timing, int clients = PeerCacheSettings{}.LimitClientCount) {
    settings.InterfaceName = "lo";
    settings.CachePermPath = dir / "perm";
    settings.CacheTempPath = dir / "temp";
    settings.LimitMBPerSec = limitMB;
    settings.LimitClientCount = clients;
    settings.Options = kWithout(PeerCacheOption::SelfSignedHttps);
    hash = WriteServedFile(dir, size);
    std::optional<NetworkInterface> loopback = FindNetworkInterface("lo");
    if (!loopback) throw std::runtime_error("no loopback interface");
    auto key = std::make_shared<const PeerKey>("s3cret");
    auto store = std::make_shared<PeerCacheStore>(settings);
    test::StartOnFreePort(test::Protocols::TcpAndUdp, [&](uint16_t port) {
      settings.Port = port;
      try {
        node = std::make_unique<PeerCacheNode>(settings, *loopback, key, store, true, NodeHooks{}, timing);
        return true;
      } catch (const EPelkException&) {
        return false;  // the port was taken meanwhile
      }
    });
  }
  uint16_t Port() const { return node->Port(); }
  std::string Request(const char* method = "GET") const { return FileRequest(hash, BearerFor(hash), method); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/peer/" + hash; }
};

// Eight clients share 1 MiB/s for a quarter MiB each: the last waits for its turns about four
// times its reply's time-out plus what its bytes earn, and still gets the whole file. So do as
// many as the service serves at once, each waiting through the others' turns between its own.
// And the limit holds for clients that come one after another, while the first ones' bytes are
// still on their way: the files take at least about as long as the limit allows (a lower bound,
// which a loaded machine only helps).
TEST(PeerCachePacing, TheSharedLimitNeverCutsAReplyAndHolds) {
  struct Sharing {
    int clients;
    size_t size;
  };
  for (Sharing sharing : {Sharing{8, 256 * 1024}, Sharing{PeerCacheSettings{}.LimitClientCount, 64 * 1024}}) {
    SCOPED_TRACE(std::to_string(sharing.clients) + " clients");
    PacedPeer peer(sharing.size, 1, ReplyTiming{milliseconds(250), 1 << 20});
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < sharing.clients; ++i)
      replies.push_back(std::async(std::launch::async, [&peer] {
        UniqueFd fd = Connect(peer.Port());
        return Exchange(fd.Get(), peer.Request());
      }));
    for (auto& pending : replies) {
      Reply reply = pending.get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(Sha256Hex(reply.body), peer.hash) << reply.body.size() << " bytes came";
    }
    // Half the time the limit asks: each reply's first bytes go ahead of it.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, static_cast<double>(sharing.size) * sharing.clients / (1 << 20) / 2);
  }
}

// A fetching peer ends a transfer that stays silent for its time-out, half a second by default.
// Three of them share 1 MiB/s for a MiB each, through the download routine the peers fetch with:
// the clients take turns often enough that none waits that long for its next bytes.
TEST(PeerCachePacing, ClientsSharingTheLimitAreNeverSilentForAFetchersTimeOut) {
  PacedPeer peer(1 << 20, 1, ReplyTiming{});
  std::vector<std::future<std::string>> fetches;  // what went wrong, "" for a whole file
  for (int i = 0; i < 3; ++i)
    fetches.push_back(std::async(std::launch::async, [&peer, i]() -> std::string {
      download::PelkWgetOptions options;
      options.hashHex = peer.hash;
      options.bearerToken = BearerFor(peer.hash);
      options.connectTimeOutMS = PeerCacheSettings{}.HttpTimeoutMS;
      std::string target = peer.dir / ("fetched-" + std::to_string(i));
      try {
        if (!download::PelkWgetDirect(peer.Url(), target, options, false)) return "not fetched";
      } catch (const std::exception& error) {
        return error.what();
      }
      return download::FileHasHash(target, peer.hash) ? "" : "another file";
    }));
  for (auto& fetch : fetches) EXPECT_EQ(fetch.get(), "");
}

// A client that asks for a large file and stops reading holds the one serving slot only until its
// time-out and what it took are spent, whether its reply is paced or not, not until the file's
// size at the floor rate would be (a minute here): the next client is then served, and the
// stalled one has had only part of the file.
TEST(PeerCachePacing, AClientThatStopsReadingIsEndedNearItsTimeOut) {
  constexpr size_t kSize = 8 << 20;
  for (int limitMB : {0, 1}) {
    SCOPED_TRACE("limit " + std::to_string(limitMB) + " MiB/s");
    PacedPeer peer(kSize, limitMB, ReplyTiming{milliseconds(500), 128 * 1024}, 1);
    UniqueFd stalled = Connect(peer.Port());
    const std::string request = peer.Request();
    ASSERT_EQ(send(stalled.Get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));

    // Bounded far below the minute: a hang shows as a failure, not as a test that never ends.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Reply next;
    for (;;) {
      UniqueFd fd = Connect(peer.Port());
      next = Exchange(fd.Get(), peer.Request("HEAD"));
      if (next.status != 503 || std::chrono::steady_clock::now() > giveUp) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(next.status, 200) << "the stalled client still holds the slot";

    Reply cut = Exchange(stalled.Get(), "");
    EXPECT_EQ(cut.status, 200);
    EXPECT_LT(cut.body.size(), kSize);
  }
}

}  // namespace
}  // namespace rz::peercache_tests
