// The download side: pinned keys from authenticated answers, peers that misbehave, and when the
// peers are worth asking at all.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "download/pelk_wget_direct.h"
#include "peercache/peer_cache_process.h"
#include "peercache/peer_cache_protocol.h"
#include "peer_cache_fixture.h"
#include "support/free_port.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// Answers every query for the peer's file with the peer's address and the given pin: an
// authenticated answer, as a peer knowing the secret would send.
class Answerer {
 public:
  // With `deadPort`, an answer naming a port where nothing listens comes first.
  // It listens on every address, as a peer's service does, which the query may be broadcast to.
  Answerer(const ServingPeer& peer, std::string pin, uint16_t deadPort = 0)
      : fd_(test::BindAnyPort(SOCK_DGRAM, htonl(INADDR_ANY))), port_(test::BoundPort(fd_.Get())) {
    thread_ = std::thread([this, &peer, pin, deadPort] {
      PeerKey key("s3cret");
      char buffer[512];
      while (!stop_) {
        pollfd wait{fd_.Get(), POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t count = recvfrom(fd_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        std::optional<Message> query = key.Decode(std::string_view(buffer, count > 0 ? static_cast<size_t>(count) : 0));
        if (!query || query->kind != MessageKind::Query) continue;
        Message answer = *query;
        answer.kind = MessageKind::Answer;
        answer.sender = 99;
        answer.size = 1;
        answer.ipv4 = htonl(INADDR_LOOPBACK);
        answer.pin = pin;
        if (deadPort) {
          answer.port = deadPort;
          std::string datagram = key.Encode(answer);
          sendto(fd_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
          answer.sender = 100;
        }
        answer.port = peer.Port();
        std::string datagram = key.Encode(answer);
        sendto(fd_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


// One download through a client process that runs no service; the steps, also when it raised.
WgetSteps FetchThrough(PelkMGetProcess& client, const std::string& url, const std::string& hash, std::string& target,
                       const std::string& bearer = "") {
  download::PelkWgetOptions options;
  options.hashHex = hash;
  options.bearerToken = bearer;
  WgetSteps steps = 0;
  try {
    client.Download(url, target, options, steps);
  } catch (const EPelkException&) {
    // The URL is unreachable on purpose: what the peers did is in the steps.
  }
  return steps;
}

TEST(PeerCacheFetcher, PinsTheKeyTheAuthenticatedAnswerNames) {
  ServingPeer peer;
  const std::string pin = ServerPin(peer.Port());
  struct {
    const char* what;
    std::string pin;
    bool asked;
    bool served;
  } cases[] = {{"the peer's key", pin, true, true},
               {"another key", std::string(32, 'x'), true, false},
               {"no https", "", false, false}};
  int round = 0;
  for (const auto& c : cases) {
    Answerer answerer(peer, c.pin);
    // A client of its own each round: a file once fetched would come from the client's cache.
    std::string name = std::to_string(round++);
    PeerCacheSettings settings = peer.ClientSettings("client" + name);
    settings.Port = answerer.Port();
    PelkMGetProcess client(settings, "s3cret", "");
    std::string target = peer.dir / ("got-" + name);
    WgetSteps steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateGet)) != 0, c.asked) << c.what << " " << WgetStepsToText(steps);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, c.served) << c.what;
    if (c.served) {
      EXPECT_TRUE(download::FileHasHash(target, peer.hash));
    }
  }
}

// A peer that cannot be reached is passed over for the next answer, unless only one is tried;
// the next fetch of the same client asks the peer that served it first.
TEST(PeerCacheFetcher, TriesTheNextPeerWhenOneFailsAndTheLastGoodOneFirst) {
  ServingPeer peer;
  const std::string pin = ServerPin(peer.Port());
  for (bool allPeers : {true, false}) {
    SCOPED_TRACE(allPeers ? "all peers" : "one peer");
    Answerer answerer(peer, pin, test::FreePort());  // a port where nothing listens
    std::string folder = allPeers ? "all" : "one";
    PeerCacheSettings settings = peer.ClientSettings(folder, allPeers ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::TryAllPeers));
    settings.Port = answerer.Port();
    // No cache of its own: every fetch asks the peers.
    settings.CachePermPath.clear();
    settings.CacheTempPath.clear();
    PelkMGetProcess client(settings, "s3cret", "");
    std::string target = peer.dir / ("got-" + folder);
    WgetSteps steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateFailed)) << WgetStepsToText(steps);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateGetNext)) != 0, allPeers) << WgetStepsToText(steps);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, allPeers) << WgetStepsToText(steps);
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    if (!allPeers) continue;
    EXPECT_TRUE(download::FileHasHash(target, peer.hash));
    EXPECT_FALSE(steps & StepBit(WgetStep::AlternateLastPeer));

    // Asked again, the peer that served comes first.
    std::string again = peer.dir / "got-again";
    steps = FetchThrough(client, kDeadUrl, peer.hash, again);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateLastPeer)) << WgetStepsToText(steps);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateSuccess)) << WgetStepsToText(steps);
    EXPECT_FALSE(steps & StepBit(WgetStep::AlternateFailed)) << WgetStepsToText(steps);
    EXPECT_TRUE(download::FileHasHash(again, peer.hash));
  }
}

TEST(PeerCacheFetcher, APeerThatServedACorruptFileIsBannedUnlessAskedNotTo) {
  for (bool noBan : {true, false}) {
    ServingPeer peer;
    std::string cached = peer.dir / ("perm/" + peer.hash);
    std::filesystem::remove(cached);
    WriteFile(cached, 1 << 20, 2);  // another content under the hash's name
    PelkMGetProcess client(peer.ClientSettings("client", noBan ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::NoBanIP)),
                           "s3cret", "");
    std::string target = peer.dir / "got";
    WgetSteps steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateFailed));
    std::filesystem::remove(cached);
    std::filesystem::copy_file(peer.dir / "original", cached);
    steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateGet)) != 0, noBan) << "noBan " << noBan;
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, noBan) << "noBan " << noBan;
  }
}

// An HTTP server on loopback that answers every GET and HEAD with one file, and counts the GETs.
class FileServer {
 public:
  explicit FileServer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    body_.assign(std::istreambuf_iterator<char>(in), {});
    listener_ = test::BindAnyPort(SOCK_STREAM);
    port_ = test::BoundPort(listener_.Get());
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wait{listener_.Get(), POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        UniqueFd client(accept(listener_.Get(), nullptr, nullptr));
        std::string head;
        char buffer[4096];
        for (ssize_t count; head.find("\r\n\r\n") == std::string::npos &&
                            (count = recv(client.Get(), buffer, sizeof buffer, 0)) > 0;)
          head.append(buffer, static_cast<size_t>(count));
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n";
        if (head.rfind("GET ", 0) == 0) {
          reply += body_;
          ++gets_;
        }
        send(client.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }
  int Gets() const { return gets_; }

 private:
  std::string body_;
  std::atomic<int> gets_{0};
  uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PeerCacheFetcher, AsksThePeersOnlyWhenWorthIt) {
  ServingPeer peer(kDefaultPeerCacheOptions, 100000);
  FileServer server(peer.dir / "original");
  const std::string url = server.Url();
  struct {
    const char* what;
    std::function<void(PeerCacheSettings&)> adjust;
    bool broadcast;
  } cases[] = {
      {"defaults", [](PeerCacheSettings&) {}, true},
      {"a file of BroadCastDirectMinBytes", [](PeerCacheSettings& s) { s.BroadCastDirectMinBytes = 100000; }, true},
      {"a file below BroadCastDirectMinBytes", [](PeerCacheSettings& s) { s.BroadCastDirectMinBytes = 100001; }, false},
      {"no peer heard yet", [](PeerCacheSettings& s) { s.Options |= PeerCacheOptionBit(PeerCacheOption::BroadcastNotAlone); }, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    PeerCacheSettings settings = peer.ClientSettings("client" + std::to_string(round));
    c.adjust(settings);
    PelkMGetProcess client(settings, "s3cret", "");
    std::string target = peer.dir / ("got" + std::to_string(round++));
    WgetSteps steps = FetchThrough(client, url, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateBroadcast)) != 0, c.broadcast) << c.what;
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, c.broadcast) << c.what;
    EXPECT_TRUE(download::FileHasHash(target, peer.hash)) << c.what;
  }
}

// A client of `peer` without a cache of its own: every fetch asks the peer, unless the peer was
// left aside, which one blamed for a failure is for a while.
PeerCacheSettings UncachedClientSettings(const ServingPeer& peer, const std::string& folder) {
  PeerCacheSettings settings = peer.ClientSettings(folder);
  settings.CachePermPath.clear();
  settings.CacheTempPath.clear();
  settings.RejectInstablePeersMin = 5;
  return settings;
}

// The caller's stop (its callback raises, or asks to stop) ends the download where it comes: no
// other source is tried after it, and the peer that was serving is not left aside for it.
TEST(PeerCacheFetcher, TheCallersStopTriesNoOtherSourceAndBlamesNoPeer) {
  // What a Python callback's exception becomes: a failure of ours like any other, but for who raised it.
  struct CallerStop : EPelkException {
    CallerStop() : EPelkException("stopped by the caller") {}
  };
  ServingPeer peer;
  FileServer server(peer.dir / "original");
  // A server that takes the connection and never answers: the callback is called while it is silent.
  UniqueFd silent = test::BindAnyPort(SOCK_STREAM);
  const std::string silentUrl = "http://127.0.0.1:" + std::to_string(test::BoundPort(silent.Get())) + "/file.bin";
  struct {
    const char* what;
    bool duringProbe;  // of the silent URL, before the peers are asked
    bool raises;
  } cases[] = {{"raised during the peer's transfer", false, true},
               {"asked for during the peer's transfer", false, false},
               {"raised during the probe", true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = std::to_string(round++);
    PeerCacheSettings settings = UncachedClientSettings(peer, "client" + name);
    if (c.duringProbe) settings.BroadCastDirectMinBytes = 1;
    const std::string url = c.duringProbe ? silentUrl : server.Url();
    PelkMGetProcess client(settings, "s3cret", "");
    download::PelkWgetOptions options;
    options.hashHex = peer.hash;
    options.onPrintProgress = [&c](int64_t, int64_t, int64_t, const std::string&) {
      if (c.raises) throw CallerStop();
      return true;
    };
    std::string target = peer.dir / ("got" + name);
    const int gets = server.Gets();
    WgetSteps steps = 0;
    if (c.raises)
      EXPECT_THROW(client.Download(url, target, options, steps), CallerStop);
    else
      EXPECT_THROW(client.Download(url, target, options, steps), download::EDownloadAborted);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateBroadcast)) != 0, !c.duringProbe) << WgetStepsToText(steps);
    EXPECT_EQ(server.Gets(), gets);
    EXPECT_FALSE(std::filesystem::exists(target));

    options.onPrintProgress = nullptr;
    client.Download(server.Url(), target, options, steps);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateBroadcast)) << WgetStepsToText(steps);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateSuccess)) << WgetStepsToText(steps);
    EXPECT_EQ(server.Gets(), gets);
  }
}

// A destination that cannot be written fails the download as the destination's, whatever source
// was serving: the peer is not left aside for it, and the URL is not tried after it.
TEST(PeerCacheFetcher, ADestinationThatCannotBeWrittenBlamesNoPeer) {
  ServingPeer peer;
  FileServer server(peer.dir / "original");
  PelkMGetProcess client(UncachedClientSettings(peer, "client"), "s3cret", "");
  download::PelkWgetOptions options;
  options.hashHex = peer.hash;
  std::string target = peer.dir / "missing/got";
  WgetSteps steps = 0;
  EXPECT_THROW(client.Download(server.Url(), target, options, steps), EPelkException);
  EXPECT_TRUE(steps & StepBit(WgetStep::AlternateGet)) << WgetStepsToText(steps);
  EXPECT_EQ(server.Gets(), 0);

  target = peer.dir / "got";
  client.Download(server.Url(), target, options, steps);
  EXPECT_TRUE(steps & StepBit(WgetStep::AlternateSuccess)) << WgetStepsToText(steps);
  EXPECT_EQ(server.Gets(), 0);
}

}  // namespace
}  // namespace rz::peercache_tests
