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
  bool oneByOne;  // the replies come in one after another, not all together
};

// What the replies went through: each asks again as soon as its turn is over.
struct Outcome {
  Clock::duration longestWait{};  // the longest a client went without bytes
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
    bool started = false;
    Clock::time_point heard;  // when its client last had bytes (its reply's head at the start)
  };
  std::vector<Under> replies;
  Outcome outcome;
  std::vector<SharedPace::Turn> given;
  auto turn = [&](Under& under) {
    SharedPace::Turn next = pace.Next(under.left, under.asks, !under.started);
    under.started = true;
    outcome.longestWait = std::max(outcome.longestWait, next.at - under.heard);
    under.heard = next.at;
    ++outcome.turns;
    given.push_back(next);
    under.left -= next.bytes;
    under.asks = next.until;
    outcome.took = std::max(outcome.took, next.at - start);
  };
  for (int i = 0; i < sharing.replies; ++i) {
    // One by one, a few milliseconds apart: the first ones ask for more turns while fewer share.
    const Clock::time_point arrives = sharing.oneByOne ? start + milliseconds(3) * i : start;
    replies.push_back({nullptr, sharing.bytesEach, arrives, false, arrives});
    if (!sharing.oneByOne) replies.back().reply = std::make_unique<SharedPace::Reply>(pace);
  }
  for (;;) {
    // The reply that asks first goes next, as the threads would.
    Under* first = nullptr;
    for (Under& under : replies)
      if (under.left > 0 && (!first || under.asks < first->asks)) first = &under;
    if (!first) break;
    if (!first->started && !first->reply) first->reply = std::make_unique<SharedPace::Reply>(pace);
    turn(*first);
    if (first->left == 0) first->reply.reset();
  }
  // What went before each turn's start is at most what the limit carried since the first, a turn
  // (its bytes go at once, at its start), and a first small turn of each reply, which goes ahead of
  // the turns given; and all went no faster than the limit.
  std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  const double rate = static_cast<double>(sharing.bytesPerSecond);
  const double ahead = 2048.0 * sharing.replies + 1;
  double largest = 0, sent = 0;
  for (const SharedPace::Turn& next : given) largest = std::max(largest, static_cast<double>(next.bytes));
  Clock::time_point over = given.front().at;
  for (const SharedPace::Turn& next : given) {
    const double seconds = std::chrono::duration<double>(next.at - given.front().at).count();
    if (sent > seconds * rate + largest + ahead) outcome.limitHeld = false;
    sent += static_cast<double>(next.bytes);
    over = std::max(over, next.until);
  }
  if (sent > std::chrono::duration<double>(over - given.front().at).count() * rate + ahead) outcome.limitHeld = false;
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
