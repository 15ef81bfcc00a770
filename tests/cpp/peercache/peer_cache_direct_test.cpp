// The direct links of the local peer request: one download per file, and a service stopped while
// it serves them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "peercache/peer_cache_process.h"
#include "peer_cache_fixture.h"
#include "support/free_port.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// The settings of a service on loopback whose lookups end at once, with its cache in `dir`.
PeerCacheSettings LoopbackService(const TempDir& dir) {
  PeerCacheSettings settings;
  settings.InterfaceName = "lo";
  settings.CacheTempPath = dir / "temp";
  settings.BroadcastTimeoutMS = 1;
  settings.Options = kDefaultPeerCacheOptions;
  return settings;
}

// Two direct links to one file fetched at once: one download fills the cache, the other waits
// for it (both once wrote the same ".part").
TEST(PeerCacheDirect, LinksToOneFileShareOneDownload) {
  ServingPeer origin(kDefaultPeerCacheOptions, 4 << 20, [](PeerCacheSettings& s) { s.LimitMBPerSec = 8; });
  PeerCacheSettings settings = origin.ClientSettings("agent");
  settings.BroadcastTimeoutMS = 20;
  // On a port of its own, its lookups reach nobody: the file comes from its URL.
  const std::unique_ptr<PelkMGetProcess> agent = StartService(settings, "another secret");
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/peer/" + origin.hash;
  LocalPeerRequestOptions request;
  request.bearerToken = origin.Bearer();
  std::vector<DirectLink> links;
  for (int i = 0; i < 2; ++i) links.push_back(*agent->LocalPeerRequest(url, origin.hash, request));
  Reply replies[2];
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      std::string target = links[i].uri.substr(links[i].uri.find('/', 7));
      UniqueFd fd = Connect(static_cast<uint16_t>(settings.Port));
      replies[i] = Exchange(fd.Get(), "GET " + target + " HTTP/1.1\r\n" + links[i].bearer + "\r\n\r\n");
    });
  for (std::thread& client : clients) client.join();
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Sha256Hex(reply.body), origin.hash);
  }
}

// Direct links being served while another thread stops and restarts the service: the service is
// always joined by the thread that stops it, never by one of its own (a thread joining itself
// would end the process). Each restart takes the port back, each request ends in an answer the
// service gives while its origin is unreachable or while it stops, and the service still serves
// once the churn is over.
TEST(PeerCacheDirect, StoppingTheServiceWhileItServesIsClean) {
  TempDir dir;
  PeerCacheSettings settings = LoopbackService(dir);
  std::shared_ptr<PelkMGetProcess> agent = StartService(settings);
  std::atomic<bool> churning{true};
  std::atomic<int> failedStarts{0};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      agent->Stop();
      if (!agent->Start()) ++failedStarts;
    }
    churning = false;
  });
  const std::string hash(64, 'a');
  auto fetch = [&](const DirectLink& link) {
    UniqueFd fd = Connect(static_cast<uint16_t>(settings.Port));
    return Exchange(fd.Get(), "GET " + link.uri.substr(link.uri.find('/', 7)) + " HTTP/1.1\r\n" + link.bearer +
                                  "\r\n\r\n");
  };
  std::map<int, int> statuses;
  while (churning) {
    std::optional<DirectLink> link = agent->LocalPeerRequest(kDeadUrl, hash, {});
    if (!link) continue;
    try {
      ++statuses[fetch(*link).status];
    } catch (const std::runtime_error&) {
      // Stopped between the link and the connection.
    }
  }
  churn.join();
  EXPECT_EQ(failedStarts, 0) << "a stopped service gives its port back";
  EXPECT_FALSE(statuses.empty()) << "no request met a running service";
  // 0: the service stopped under the request; 502: the origin did not answer; 503: the service
  // was stopping when the request came. A link given out is never refused (403).
  for (auto [status, count] : statuses)
    EXPECT_TRUE(status == 0 || status == 502 || status == 503) << count << " answers of status " << status;
  ASSERT_TRUE(agent->Running());
  std::optional<DirectLink> link = agent->LocalPeerRequest(kDeadUrl, hash, {});
  ASSERT_TRUE(link);
  EXPECT_EQ(fetch(*link).status, 502);
  agent.reset();
}

// A server on loopback that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() : listener_(test::BindAnyPort(SOCK_STREAM)), port_(test::BoundPort(listener_.Get())) {}
  uint16_t Port() const { return port_; }
  // Waits for the first connection, which then stays open and silent.
  void AwaitClient() { client_ = UniqueFd(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd listener_;
  uint16_t port_;
  UniqueFd client_;
};

// A direct link whose file comes from a server that never answers: stopping the service ends
// the waiting download at once instead of after the minute its time-out allows, both while the
// file is asked for and while its size is probed first.
TEST(PeerCacheDirect, StopEndsADownloadWaitingOnASilentServer) {
  for (int probeFirst : {0, 1}) {
    SCOPED_TRACE(probeFirst ? "size probe" : "download");
    SilentServer origin;
    TempDir dir;
    PeerCacheSettings settings = LoopbackService(dir);
    settings.BroadCastDirectMinBytes = probeFirst ? 1 : 0;
    const std::unique_ptr<PelkMGetProcess> agent = StartService(settings);
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/file.bin";
    std::optional<DirectLink> link = agent->LocalPeerRequest(url, std::string(64, 'a'), {});
    ASSERT_TRUE(link);
    Reply reply;
    std::thread client([&] {
      UniqueFd fd = Connect(static_cast<uint16_t>(settings.Port));
      reply = Exchange(fd.Get(), "GET " + link->uri.substr(link->uri.find('/', 7)) + " HTTP/1.1\r\n" + link->bearer +
                                     "\r\n\r\n");
    });
    origin.AwaitClient();
    const auto stopping = std::chrono::steady_clock::now();
    agent->Stop();
    const auto took = std::chrono::steady_clock::now() - stopping;
    client.join();
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_NE(reply.status, 200);
  }
}

}  // namespace
}  // namespace rz::peercache_tests
