// The refills of the service's shared limit, on a clock of the test's own: however many replies
// share it, none leaves its client silent for a fetcher's time-out, the limit holds, and the
// refills are few, each one worth its wake-up; where the kernel paces the sockets they are fewer
// still, and the sockets never run dry between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "peercache/peer_cache_pace.h"

namespace rz::peercache_tests {
namespace {

using peercache::SharedPace;
using std::chrono::milliseconds;
using Clock = SharedPace::Clock;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kWireSegment = 1448;    // an Ethernet link's
constexpr int64_t kLoopbackSegment = 65483;

struct Sharing {
  const char* name;
  int replies;
  int64_t bytesPerSecond;
  size_t bytesEach;
  int64_t held;     // what each socket may hold for the kernel to pace out, 0: the kernel does not
  int64_t segment;
  bool paced;          // whether the kernel should pace them
  double mostPerSecond;  // refills a second of each reply, at most
};

struct Outcome {
  Clock::duration longestSilence{};  // the longest a client went without bytes leaving for it
  int64_t refills = 0;
  Clock::duration took{};
  bool limitHeld = true;
  bool paced = true;
};

// Every reply comes at once and asks again as soon as its refill is handed over. A refill the
// kernel paces leaves at the reply's share from when the socket has sent what it held; a burst
// leaves at once.
Outcome Share(const Sharing& sharing, milliseconds silence) {
  SharedPace pace(sharing.bytesPerSecond, silence);
  const Clock::time_point start = Clock::now();
  struct Under {
    std::unique_ptr<SharedPace::Reply> reply;
    size_t left;
    Clock::time_point asks;
    Clock::time_point drained;  // when the bytes handed over so far have all left
  };
  std::vector<Under> replies;
  for (int i = 0; i < sharing.replies; ++i)
    replies.push_back({std::make_unique<SharedPace::Reply>(pace), sharing.bytesEach, start, start});
  Outcome outcome;
  struct Leaving {
    Clock::time_point from;  // when the socket starts sending its bytes
    size_t bytes;
  };
  std::vector<Leaving> given;
  for (;;) {
    Under* first = nullptr;
    for (Under& under : replies)
      if (under.left > 0 && (!first || under.asks < first->asks)) first = &under;
    if (!first) break;
    const SharedPace::Refill next = first->reply->Next(first->left, sharing.held, sharing.segment, first->asks);
    outcome.paced = outcome.paced && next.paced;
    outcome.longestSilence = std::max(outcome.longestSilence, next.at - first->drained);
    // The whole microseconds the kernel takes to send them at the share.
    const auto leaves = std::chrono::microseconds(
        next.paced ? (static_cast<int64_t>(next.bytes) * 1000000 + next.share - 1) / next.share : 0);
    given.push_back({std::max(first->drained, next.at), next.bytes});
    first->drained = std::max(first->drained, next.at) + leaves;
    ++outcome.refills;
    first->left -= next.bytes;
    first->asks = next.at;
    outcome.took = std::max(outcome.took, next.at - start);
    if (first->left == 0) first->reply.reset();
  }
  // What the sockets started sending by each refill is at most what the limit carried since the
  // start and a refill of each reply ahead.
  std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
  double largest = 0, handed = 0;
  for (const Leaving& next : given) largest = std::max(largest, static_cast<double>(next.bytes));
  for (const Leaving& next : given) {
    handed += static_cast<double>(next.bytes);
    const double seconds = std::chrono::duration<double>(next.from - start).count();
    if (handed > seconds * static_cast<double>(sharing.bytesPerSecond) + largest * sharing.replies + 1)
      outcome.limitHeld = false;
  }
  return outcome;
}

TEST(PeerCachePace, NoClientIsSilentForAFetchersTimeOutTheLimitHoldsAndRefillsAreFew) {
  const milliseconds silence(500);
  const int64_t wide = 3 * kMiB / 2;  // a socket that holds 1.5 s at 1 MiB/s
  const Sharing cases[] = {
      // Bursts a round apart, a few a second.
      {"one reply at 1 MiB/s, bursts", 1, kMiB, 4 * kMiB, 0, kWireSegment, false, 6},
      {"one reply at 10 MiB/s, bursts", 1, 10 * kMiB, 40 * kMiB, 0, kWireSegment, false, 6},
      {"32 replies at 1 MiB/s, bursts", 32, kMiB, 256 * 1024, 0, kWireSegment, false, 6},
      {"3 small replies at 1 MiB/s, bursts", 3, kMiB, 1000, 0, kWireSegment, false, 6},
      // Paced by the kernel: about one refill a second where the buffer holds that much.
      {"one reply at 1 MiB/s, paced", 1, kMiB, 8 * kMiB, wide, kWireSegment, true, 1.5},
      {"32 replies at 1 MiB/s, paced", 32, kMiB, 256 * 1024, wide, kWireSegment, true, 1.5},
      {"one reply at 10 MiB/s, paced", 1, 10 * kMiB, 40 * kMiB, 4 * kMiB, kWireSegment, true, 4},
      // Too small a buffer for a refill worth its wake-up, or segments that the kernel would send
      // a second apart: bursts.
      {"one reply at 10 MiB/s, a small buffer", 1, 10 * kMiB, 20 * kMiB, 208 * 1024, kWireSegment, false, 6},
      {"8 replies at 1 MiB/s on loopback", 8, kMiB, 256 * 1024, wide, kLoopbackSegment, false, 6},
  };
  for (const Sharing& sharing : cases) {
    SCOPED_TRACE(sharing.name);
    const Outcome outcome = Share(sharing, silence);
    EXPECT_EQ(outcome.paced, sharing.paced);
    // Well within the silence, with room for a loaded machine's delays; a paced socket still holds
    // bytes when it is refilled.
    EXPECT_LE(outcome.longestSilence, sharing.paced ? Clock::duration::zero() : Clock::duration(silence * 3 / 4))
        << std::chrono::duration_cast<milliseconds>(outcome.longestSilence).count() << " ms";
    EXPECT_TRUE(outcome.limitHeld);
    // Each refill is a wake-up and a send: only as many as the silence or the buffer asks,
    // whatever the replies' count.
    const double seconds = std::chrono::duration<double>(outcome.took).count();
    EXPECT_LE(static_cast<double>(outcome.refills), (seconds + 1) * sharing.mostPerSecond * sharing.replies)
        << outcome.refills << " refills in " << seconds << " s";
  }
}

TEST(PeerCachePace, WithoutALimitARefillIsAtOnceAndWhole) {
  SharedPace pace(0, milliseconds(500));
  SharedPace::Reply reply(pace);
  const Clock::time_point now = Clock::now();
  SharedPace::Refill refill = reply.Next(12345, 0, kWireSegment, now);
  EXPECT_EQ(refill.at, now);
  EXPECT_EQ(refill.bytes, 12345u);
  EXPECT_FALSE(refill.paced);
}

}  // namespace
}  // namespace rz::peercache_tests
