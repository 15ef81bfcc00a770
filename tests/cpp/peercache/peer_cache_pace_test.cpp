// The turns of the service's shared limit, on a clock of the test's own: however many replies share
// it and however they arrive, none waits a fetcher's time-out of silence for its next turn, the
// limit holds, and the turns are few, each one worth its wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peercache/peer_cache_pace.h"

namespace rz::peercache_tests {
namespace {

using peercache::SharedPace;
using std::chrono::milliseconds;
using Clock = SharedPace::Clock;

struct Sharing {
  const char* name;
  int replies;
  int64_t bytesPerSecond;
  size_t bytesEach;
  bool oneByOne;  // the replies come in one after another, each asking at once, not all together
};

// What the replies went through: each asks again as soon as its turn's bytes are out.
struct Outcome {
  Clock::duration longestWait{};
  int64_t turns = 0;
  Clock::duration took{};
  bool limitHeld = true;
};

Outcome Share(const Sharing& sharing, milliseconds silence) {
  SharedPace pace(sharing.bytesPerSecond, silence);
  const Clock::time_point start = Clock::now();
  struct Under {
    std::unique_ptr<SharedPace::Reply> reply;
    size_t left;
    Clock::time_point asks;
  };
  std::vector<Under> replies;
  Outcome outcome;
  int64_t sent = 0;
  auto turn = [&](Under& under) {
    SharedPace::Turn next = pace.Next(under.left, under.asks);
    outcome.longestWait = std::max(outcome.longestWait, next.at - under.asks);
    ++outcome.turns;
    sent += static_cast<int64_t>(next.bytes);
    // What went by the turn's start is at most what the limit carried since the first, and a turn.
    const double seconds = std::chrono::duration<double>(next.at - start).count();
    if (static_cast<double>(sent - static_cast<int64_t>(next.bytes)) > seconds * sharing.bytesPerSecond + 1)
      outcome.limitHeld = false;
    under.left -= next.bytes;
    under.asks = next.at;
    outcome.took = std::max(outcome.took, next.at - start);
  };
  for (int i = 0; i < sharing.replies; ++i) {
    replies.push_back({std::make_unique<SharedPace::Reply>(pace), sharing.bytesEach, start});
    if (sharing.oneByOne) turn(replies.back());
  }
  for (;;) {
    // The reply that asks first goes next, as the threads would.
    Under* first = nullptr;
    for (Under& under : replies)
      if (under.left > 0 && (!first || under.asks < first->asks)) first = &under;
    if (!first) break;
    turn(*first);
    if (first->left == 0) first->reply.reset();
  }
  return outcome;
}

TEST(PeerCachePace, NoReplyWaitsAFetchersSilenceAndTheLimitHolds) {
  constexpr int64_t kMiB = 1 << 20;
  const milliseconds silence(500);
  const Sharing cases[] = {
      {"one reply at 1 MiB/s", 1, kMiB, 4 * kMiB, false},
      {"one reply at 10 MiB/s", 1, 10 * kMiB, 40 * kMiB, false},
      {"32 replies at 1 MiB/s, together", 32, kMiB, 256 * 1024, false},
      {"32 replies at 1 MiB/s, one by one", 32, kMiB, 256 * 1024, true},
      {"32 replies at 10 MiB/s, one by one", 32, 10 * kMiB, kMiB, true},
      {"64 replies at 1 MiB/s, one by one", 64, kMiB, 64 * 1024, true},
      {"3 small replies at 1 MiB/s", 3, kMiB, 1000, true},
  };
  for (const Sharing& sharing : cases) {
    SCOPED_TRACE(sharing.name);
    const Outcome outcome = Share(sharing, silence);
    // Well within the silence, with room for a loaded machine's delays.
    EXPECT_LT(outcome.longestWait, silence * 3 / 4)
        << std::chrono::duration_cast<milliseconds>(outcome.longestWait).count() << " ms";
    EXPECT_TRUE(outcome.limitHeld);
    // Each turn is a wake-up and a send: the replies take only as many as the silence asks of
    // them (a round of everyone's turn well within it), not many a second whatever their count.
    const double seconds = std::chrono::duration<double>(outcome.took).count();
    const double roundsPerSecond = 1000.0 / static_cast<double>(silence.count()) * 4;
    EXPECT_LE(static_cast<double>(outcome.turns), (seconds + 1) * roundsPerSecond * sharing.replies)
        << outcome.turns << " turns in " << seconds << " s";
  }
}

TEST(PeerCachePace, WithoutALimitATurnIsAtOnceAndWhole) {
  SharedPace pace(0, milliseconds(500));
  SharedPace::Reply reply(pace);
  const Clock::time_point now = Clock::now();
  SharedPace::Turn turn = pace.Next(12345, now);
  EXPECT_EQ(turn.at, now);
  EXPECT_EQ(turn.bytes, 12345u);
}

}  // namespace
}  // namespace rz::peercache_tests
