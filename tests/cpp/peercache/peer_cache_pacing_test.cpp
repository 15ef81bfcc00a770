// The service's one rate limit shared by many clients: each still gets its whole file, none waits
// long between its bytes, and a client that stops reading is still ended near its time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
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
#include "peer_cache_quiet_clock.h"
#include "support/free_port.h"
#include "support/slowdown.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A service on loopback serving one file under a limit of `limitMB` MiB per second shared by at
// most `clients` clients, its replies bounded by `timing`: the service's own bounds, which its
// settings do not reach, scaled down so that a test shows in seconds what takes minutes. Its
// fetchers' time-out of silence is `silenceMs`, which sets how long a round of turns lasts.
struct PacedPeer {
  TempDir dir;
  PeerCacheSettings settings;
  std::string hash;
  size_t size;
  std::unique_ptr<PeerCacheNode> node;

  PacedPeer(size_t size, int limitMB, ReplyTiming timing, int clients = PeerCacheSettings{}.LimitClientCount,
            int silenceMs = PeerCacheSettings{}.HttpTimeoutMS)
      : size(size) {
    settings.InterfaceName = "lo";
    settings.HttpTimeoutMS = silenceMs;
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
  // A request for the file's last `bytes`.
  std::string TailRequest(size_t bytes) const {
    std::string request = Request();
    return request.insert(request.size() - 2, "Range: bytes=" + std::to_string(size - bytes) + "-\r\n");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/peer/" + hash; }
};

// The turns given on `clock`; replies bounded only far beyond the real time a test on it takes,
// however slowly a loaded machine runs it.
ReplyTiming OwnClockTiming(const PaceClock& clock) {
  return ReplyTiming{.timeout = std::chrono::minutes(30), .paceClock = &clock};
}

// When the bytes of a client's replies came, and how many each time.
struct Arrivals {
  std::vector<std::pair<Clock::time_point, size_t>> seen;

  size_t Within(Clock::time_point from, Clock::time_point to) const {
    size_t bytes = 0;
    for (const auto& [at, count] : seen)
      if (at >= from && at <= to) bytes += count;
    return bytes;
  }
  // The longest stretch of [from, to] in which no byte came.
  Clock::duration LongestSilence(Clock::time_point from, Clock::time_point to) const {
    Clock::duration longest{};
    Clock::time_point last = from;
    for (const auto& [at, count] : seen) {
      if (at < from || at > to) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, to - last);
  }
  // The most bytes that came within one second, from any moment on.
  size_t BusiestSecond() const {
    size_t most = 0;
    for (const auto& [at, count] : seen)
      most = std::max(most, Within(at, at + std::chrono::seconds(1) - Clock::duration(1)));
    return most;
  }
};

// Sends `request` on `connection` and notes its reply's bytes as they come, on `clock`, under
// `lock` when others read them meanwhile, until the service closes the connection or it is shut
// down; gives the reply.
Reply Listen(int connection, const std::string& request, const PaceClock& clock, Arrivals& arrivals,
             std::mutex* lock = nullptr) {
  return Exchange(connection, request, [&](size_t count) {
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    arrivals.seen.emplace_back(clock.Now(), count);
  });
}

// A long reply that a client takes on a thread of its own until it is stopped, noting when its
// bytes come on `clock`.
class LongReply {
 public:
  LongReply(const PacedPeer& peer, const PaceClock& clock)
      : connection_(Connect(peer.Port())),
        thread_([this, &clock, request = peer.Request()] {
          Listen(connection_.Get(), request, clock, arrivals_, &lock_);
        }) {}
  ~LongReply() { Stop(); }
  Arrivals Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return arrivals_;
  }
  // The start of the latest burst of bytes that came after a silence of at least `gap`, once
  // `count` bursts have come.
  std::optional<Clock::time_point> Burst(int count, Clock::duration gap) {
    const Arrivals arrivals = Seen();
    int bursts = 0;
    std::optional<Clock::time_point> start, last;
    for (const auto& [at, bytes] : arrivals.seen) {
      if (!last || at - *last >= gap) {
        ++bursts;
        start = at;
      }
      last = at;
    }
    return bursts >= count ? start : std::nullopt;
  }
  // The client leaves at once, not at the service's next turn.
  void Stop() {
    if (!thread_.joinable()) return;
    shutdown(connection_.Get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  UniqueFd connection_;
  std::mutex lock_;
  Arrivals arrivals_;
  std::thread thread_;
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
// Three of them share 1 MiB/s for a MiB each, through the download routine the peers fetch with,
// and each gets its whole file: the service's turns keep every transfer going. The turns are
// given on the test's own clock, so that a loaded machine's late threads do not add to the
// silences, which the tests below judge on that clock; the fetchers keep their own time-out.
TEST(PeerCachePacing, ClientsSharingTheLimitAreNeverSilentForAFetchersTimeOut) {
  QuietClock clock;
  PacedPeer peer(1 << 20, 1, OwnClockTiming(clock));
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

    // Bounded far below CTest's limit: a hang shows as a failure, not as a test that never ends.
    const auto giveUp = std::chrono::steady_clock::now() + rz::test::Stretched(std::chrono::seconds(20));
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

// Without a count of clients, a hundred clients at once share 1 MiB/s: each gets its whole file,
// and hears from the service within the fetchers' time-out, its first bytes included. Judged on
// the test's own clock, which a loaded machine does not stretch.
TEST(PeerCachePacing, AHundredClientsAtOnceAreAllServedWithinTheTimeOut) {
  constexpr int kClients = 100;
  const milliseconds silence(PeerCacheSettings{}.HttpTimeoutMS);
  QuietClock clock;
  PacedPeer peer(8 * 1024, 1, OwnClockTiming(clock), 0);
  // Connected before any asks, so that the crowd's requests come as one.
  std::vector<UniqueFd> connections;
  for (int i = 0; i < kClients; ++i) connections.push_back(Connect(peer.Port()));
  std::vector<Arrivals> heard(kClients);
  std::vector<Clock::time_point> asked(kClients);
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      asked[i] = clock.Now();
      replies[i] = Listen(connections[i].Get(), peer.Request(), clock, heard[i]);
    });
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    ASSERT_EQ(replies[i].status, 200);
    EXPECT_EQ(Sha256Hex(replies[i].body), peer.hash);
    const Clock::duration longest = heard[i].LongestSilence(asked[i], heard[i].seen.back().first);
    EXPECT_LE(longest, silence) << std::chrono::duration_cast<milliseconds>(longest).count() << " ms";
  }
}

// Without a count of clients, the service still takes on only as many replies as keep every
// client's silence within a fetcher's time-out, each taking turns of the least a turn carries
// after the turn under way: one more would leave some client waiting longer for its bytes than a
// fetcher bears. Those past it are refused, as clients past the count are.
TEST(PeerCachePacing, RepliesPastWhatTheTimeOutHoldsAreRefused) {
  constexpr int kSilenceMs = 100;  // some fifty turns of 2 KiB at 1 MiB/s
  constexpr int kClients = 80;
  const int holds = kSilenceMs * (1 << 20) / 1000 / 2048;
  PacedPeer peer(8 << 20, 1, ReplyTiming{}, 0, kSilenceMs);
  std::vector<UniqueFd> connections;
  for (int i = 0; i < kClients; ++i) {
    connections.push_back(Connect(peer.Port()));
    const std::string request = peer.Request();
    ASSERT_EQ(send(connections.back().Get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  int served = 0, refused = 0;
  for (const UniqueFd& connection : connections) {
    std::string head;
    char c;
    while (head.find("\r\n") == std::string::npos && recv(connection.Get(), &c, 1, 0) == 1) head += c;
    served += head.rfind("HTTP/1.1 200 ", 0) == 0;
    refused += head.rfind("HTTP/1.1 503 ", 0) == 0;
  }
  EXPECT_EQ(served + refused, kClients);
  EXPECT_GE(served, holds * 2 / 5);
  EXPECT_LE(served, holds);
}

// Waits, bounded, until `ready` gives a value.
template <typename Ready>
auto Await(Ready ready) {
  const Clock::time_point giveUp = Clock::now() + rz::test::Stretched(std::chrono::seconds(10));
  auto value = ready();
  for (; !value && Clock::now() < giveUp; value = ready()) std::this_thread::sleep_for(milliseconds(5));
  return value;
}

// A crowd of clients asking for small pieces beside a long reply, at a low limit: every byte of the
// small replies counts against the limit, their heads' too, and once the allowance for first bytes
// is spent they wait for their turns like any other. So what leaves the service stays within the
// limit, and the long reply's next turn comes within a round, well within a fetcher's time-out.
// Judged on the test's own clock, which a loaded machine does not stretch.
TEST(PeerCachePacing, SmallRepliesTakeTheirTurnsBesideALongOne) {
  constexpr int kCrowd = 16;  // more than the first bytes at once a round allows
  constexpr size_t kPiece = 2048;
  constexpr double kBytesPerSecond = 1 << 20;
  QuietClock clock;
  // Room for every client: none is turned away.
  PacedPeer peer(8 << 20, 1, OwnClockTiming(clock), kCrowd + 1);
  LongReply longReply(peer, clock);
  ASSERT_TRUE(Await([&] { return longReply.Burst(1, {}); }));
  const Clock::time_point start = clock.Now(), end = start + std::chrono::seconds(3);
  std::vector<Arrivals> crowd(kCrowd);
  std::vector<std::thread> clients;
  for (Arrivals& arrivals : crowd)
    clients.emplace_back([&peer, &clock, &arrivals, end] {
      while (clock.Now() < end) {
        UniqueFd connection = Connect(peer.Port());
        Listen(connection.Get(), peer.TailRequest(kPiece), clock, arrivals);
        clock.SleepFor(milliseconds(20));  // a busy crowd, not one that asks again at once
      }
    });
  for (std::thread& client : clients) client.join();
  longReply.Stop();

  const Arrivals seen = longReply.Seen();
  const Clock::time_point from = start + milliseconds(500);  // the crowd is in
  size_t sent = seen.Within(from, end);
  for (const Arrivals& arrivals : crowd) sent += arrivals.Within(from, end);
  const double seconds = std::chrono::duration<double>(end - from).count();
  // What the limit carries in the window, and a round more: a turn's bytes, and first bytes, go at
  // once.
  EXPECT_LE(static_cast<double>(sent), (seconds + 0.2) * kBytesPerSecond)
      << static_cast<double>(sent) / seconds / kBytesPerSecond << " MiB/s";
  // A round, and a quarter of one for the bytes on their way: well within a fetcher's time-out.
  const auto round = milliseconds(PeerCacheSettings{}.HttpTimeoutMS * 2 / 5);
  EXPECT_LT(seen.LongestSilence(start, end), round * 5 / 4)
      << std::chrono::duration_cast<milliseconds>(seen.LongestSilence(start, end)).count() << " ms";
}

// A crowd that comes in near the end of a lone reply's turn, as long as a lone reply's turns get
// (about a round under the usual time-out): the lone reply's next turn is due first and comes
// within a round of its last, and the crowd's replies have theirs within a round too. Judged on the
// test's own clock, which a loaded machine does not stretch.
TEST(PeerCachePacing, ACrowdComingInAtTheEndOfATurnHoldsNoReplyBeyondARound) {
  constexpr int kCrowd = 8;
  const milliseconds round(PeerCacheSettings{}.HttpTimeoutMS * 2 / 5);
  QuietClock clock;
  PacedPeer peer(8 << 20, 1, OwnClockTiming(clock), kCrowd + 1);
  LongReply longReply(peer, clock);
  const std::optional<Clock::time_point> turn = Await([&] { return longReply.Burst(2, round / 2); });
  ASSERT_TRUE(turn);
  clock.SleepUntil(*turn + round * 13 / 20);

  const Clock::time_point came = clock.Now(), end = came + round * 3;
  std::vector<Arrivals> crowd(kCrowd);
  std::vector<UniqueFd> connections;
  std::vector<std::thread> clients;
  for (Arrivals& arrivals : crowd) {
    connections.push_back(Connect(peer.Port()));
    // Pieces of several turns each: each reply asks again after its first.
    clients.emplace_back(
        [&arrivals, &clock, connection = connections.back().Get(), request = peer.TailRequest(512 << 10)] {
          Listen(connection, request, clock, arrivals);
        });
  }
  clock.SleepUntil(end);
  for (UniqueFd& connection : connections) shutdown(connection.Get(), SHUT_RDWR);
  for (std::thread& client : clients) client.join();
  longReply.Stop();

  const auto bound = round * 5 / 4;  // a round, and a quarter of one for the bytes on their way
  const auto ms = [](Clock::duration span) { return std::chrono::duration_cast<milliseconds>(span).count(); };
  EXPECT_LT(longReply.Seen().LongestSilence(*turn, end), bound) << ms(longReply.Seen().LongestSilence(*turn, end));
  for (const Arrivals& arrivals : crowd)
    EXPECT_LT(arrivals.LongestSilence(came, end), bound) << ms(arrivals.LongestSilence(came, end));
}

// A turn's bytes go at once: under a fetcher's time-out longer than the usual too, the client of a
// lone reply gets no more in any second than the limit and about a fifth, the margin of the usual
// time-out, and gets its whole file. Judged on the test's own clock, which a loaded machine does
// not stretch.
TEST(PeerCachePacing, NoSecondCarriesMuchOverTheLimitUnderALongTimeOut) {
  constexpr size_t kSize = 3 << 20;
  for (int silenceMs : {5000, 30000}) {
    SCOPED_TRACE("time-out " + std::to_string(silenceMs) + " ms");
    QuietClock clock;
    PacedPeer peer(kSize, 1, OwnClockTiming(clock), PeerCacheSettings{}.LimitClientCount, silenceMs);
    UniqueFd connection = Connect(peer.Port());
    Arrivals arrivals;
    const Reply reply = Listen(connection.Get(), peer.Request(), clock, arrivals);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Sha256Hex(reply.body), peer.hash);
    EXPECT_LE(static_cast<double>(arrivals.BusiestSecond()), 1.25 * (1 << 20)) << arrivals.BusiestSecond() << " bytes";
  }
}

}  // namespace
}  // namespace rz::peercache_tests
