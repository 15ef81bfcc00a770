// The turns of the service's shared limit, on a clock of the test's own: however many replies share
// it and however they arrive, none waits a fetcher's time-out of silence for its next turn, the
// limit holds, and the turns are few, each one worth its wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peercache/peer_cache_pace.h"

namespace rz::peercache_tests {
namespace {

using peercache::SharedPace;
using std::chrono::milliseconds;
using Clock = SharedPace::Clock;

constexpr int64_t kMiB = 1 << 20;

// Replies alike that come in `count` of them, the first `after` the start, one every `apart`.
struct Arriving {
  int count;
  size_t bytesEach;
  milliseconds after{0};
  milliseconds apart{0};
};

struct Sharing {
  const char* name;
  int64_t bytesPerSecond;
  std::vector<Arriving> replies;
  milliseconds late{0};  // how late each thread wakes from a wait, as on a loaded machine
  // Once, a second in, the thread of a reply under way that wakes then goes on this much later, as
  // a loaded machine's may.
  milliseconds stall{0};
};

struct Given {
  Clock::time_point at;
  size_t bytes;
};

// What the replies went through.
struct Outcome {
  Clock::duration longestWait{};          // the longest a client went without bytes, from its coming in
  Clock::duration longestBetweenTurns{};  // the longest a reply under way waited for its next turn
  std::vector<Given> turns;       // in the order given
  Clock::duration took{};
  size_t unsent = 0;  // what the replies had left when none was to wake any more
  int served = 0;     // the replies the service took on, the others refused as they came in
  size_t sent = 0;
};

// The replies' threads, each asking as soon as its turn's bytes are out, woken by the turn given
// before its own or by its clock, as the service's threads are. A reply that comes in when a round
// holds no more is refused, as the service refuses its client.
Outcome Share(const Sharing& sharing, milliseconds silence) {
  SharedPace pace(sharing.bytesPerSecond, silence);
  const Clock::time_point start = Clock::now();
  struct Under {
    Clock::time_point comes;
    size_t left;
    std::unique_ptr<SharedPace::Reply> reply;
    Clock::time_point heard;  // when its client last had bytes (its reply's coming in at the start)
    int turns = 0;
    int wakes = 0;            // its latest wake-up; an earlier one set meanwhile no longer counts
  };
  std::vector<Under> replies;
  for (const Arriving& arriving : sharing.replies)
    for (int i = 0; i < arriving.count; ++i)
      replies.push_back({start + arriving.after + arriving.apart * i, arriving.bytesEach, nullptr, {}, 0, 0});
  // The wake-ups to come: when, in what order, whose, and which of its wake-ups.
  std::map<std::tuple<Clock::time_point, int64_t>, std::pair<size_t, int>> wakeUps;
  int64_t order = 0;
  auto wake = [&](size_t index, Clock::time_point at) {
    wakeUps[{at, order++}] = {index, ++replies[index].wakes};
  };
  for (size_t i = 0; i < replies.size(); ++i) wake(i, replies[i].comes);

  Outcome outcome;
  size_t underWay = 0;
  bool stalled = sharing.stall == milliseconds(0);
  while (!wakeUps.empty()) {
    const auto [when, whose] = *wakeUps.begin();
    wakeUps.erase(wakeUps.begin());
    const Clock::time_point now = std::get<0>(when);
    Under& under = replies[whose.first];
    if (whose.second != under.wakes || under.left == 0) continue;
    if (!stalled && under.reply && now >= start + std::chrono::seconds(1)) {
      stalled = true;
      wake(whose.first, now + sharing.stall);
      continue;
    }
    if (!under.reply) {
      if (!pace.Holds(underWay + 1)) {
        under.left = 0;
        continue;
      }
      ++underWay;
      ++outcome.served;
      under.reply = std::make_unique<SharedPace::Reply>(pace, now);
      under.heard = now;
    }
    const SharedPace::Answer answer = pace.Ask(*under.reply, under.left, now);
    if (answer.bytes == 0) {
      if (answer.askAgain != Clock::time_point::max()) wake(whose.first, answer.askAgain + sharing.late);
      continue;
    }
    outcome.longestWait = std::max(outcome.longestWait, now - under.heard);
    // A reply's first bytes may go at once, ahead of its first turn: from its second on it is under
    // way.
    if (++under.turns > 2) outcome.longestBetweenTurns = std::max(outcome.longestBetweenTurns, now - under.heard);
    outcome.turns.push_back({now, answer.bytes});
    outcome.took = now - start;
    under.heard = now;
    under.left -= answer.bytes;
    outcome.sent += answer.bytes;
    if (under.left == 0) {
      under.reply.reset();
      --underWay;
    }
    else wake(whose.first, now);
    if (answer.woken) {
      for (size_t i = 0; i < replies.size(); ++i)
        if (replies[i].reply.get() == answer.woken) wake(i, now + sharing.late);
    }
  }
  for (const Under& under : replies) outcome.unsent += under.left;
  return outcome;
}

TEST(PeerCachePace, NoReplyWaitsAFetchersSilenceAndTheLimitHolds) {
  const milliseconds silence(500);
  const Sharing cases[] = {
      {"one reply at 1 MiB/s", kMiB, {{1, 4 * kMiB}}},
      {"one reply at 10 MiB/s", 10 * kMiB, {{1, 40 * kMiB}}},
      {"32 replies at 1 MiB/s, together", kMiB, {{32, 256 * 1024}}},
      {"32 replies at 1 MiB/s, one by one", kMiB, {{32, 256 * 1024, {}, milliseconds(3)}}},
      {"32 replies at 10 MiB/s, one by one", 10 * kMiB, {{32, kMiB, {}, milliseconds(3)}}},
      {"64 replies at 1 MiB/s, one by one", kMiB, {{64, 64 * 1024, {}, milliseconds(3)}}},
      {"3 small replies at 1 MiB/s", kMiB, {{3, 1000, {}, milliseconds(3)}}},
      // A lone reply's turn is a whole round: the crowd that comes in just before it ends makes way
      // for its next turn, which is due first, and still has its own within about a round.
      {"a crowd coming in at the end of a lone reply's turn, at 1 MiB/s",
       kMiB,
       {{1, 4 * kMiB}, {31, 256 * 1024, milliseconds(190)}}},
      {"a crowd coming in at the end of a lone reply's turn, at 10 MiB/s",
       10 * kMiB,
       {{1, 40 * kMiB}, {31, 2 * kMiB, milliseconds(190)}}},
      // Small replies, a request's head and 2 KiB, count against the limit as the long one's bytes
      // do, and take their turns among them.
      {"small replies one after another beside a long one, at 1 MiB/s",
       kMiB,
       {{1, 2 * kMiB}, {200, 2048 + 100, milliseconds(10), milliseconds(5)}}},
      {"a crowd of small replies beside a long one, at 1 MiB/s",
       kMiB,
       {{1, 2 * kMiB}, {64, 2048 + 100, milliseconds(50)}}},
      // Each turn waits for its thread to wake: the few milliseconds it is late do not add up
      // over the turns of a round.
      {"32 replies at 1 MiB/s, their threads waking late", kMiB, {{32, 256 * 1024, {}, milliseconds(3)}},
       milliseconds(4)},
  };
  for (const Sharing& sharing : cases) {
    SCOPED_TRACE(sharing.name);
    const Outcome outcome = Share(sharing, silence);
    EXPECT_EQ(outcome.unsent, 0u) << "replies waiting for a turn that nothing gives them";
    EXPECT_GT(outcome.served, 0);
    // A reply under way has its next turn within a round, and one that comes in its first bytes
    // about as soon: well within the silence, with room for a loaded machine's delays.
    const auto ms = [](Clock::duration span) { return std::chrono::duration_cast<milliseconds>(span).count(); };
    EXPECT_LE(outcome.longestBetweenTurns, silence * 2 / 5 + sharing.late) << ms(outcome.longestBetweenTurns) << " ms";
    EXPECT_LT(outcome.longestWait, silence * 3 / 4) << ms(outcome.longestWait) << " ms";
    // Over any stretch, what went is at most what the limit carries in it and a round more: the
    // bytes of a turn, and replies' first bytes, go at once.
    const double rate = static_cast<double>(sharing.bytesPerSecond);
    const double round = std::chrono::duration<double>(silence).count() * 2 / 5;
    for (size_t from = 0; from < outcome.turns.size(); ++from) {
      double sent = 0;
      for (size_t to = from; to < outcome.turns.size(); ++to) {
        sent += static_cast<double>(outcome.turns[to].bytes);
        const double stretch = std::chrono::duration<double>(outcome.turns[to].at - outcome.turns[from].at).count();
        ASSERT_LE(sent, (stretch + round) * rate) << "turns " << from << " to " << to;
      }
    }
    // And the limit is used: the replies are done about as soon as it has carried their bytes.
    const int replies = outcome.served;
    const double bytes = static_cast<double>(outcome.sent);
    const double seconds = std::chrono::duration<double>(outcome.took).count();
    EXPECT_LE(seconds, bytes / rate + round) << seconds << " s";
    // Each turn is a wake-up and a send: the replies take only as many as the silence asks of
    // them (a round of everyone's turn well within it), not many a second whatever their count.
    const double roundsPerSecond = 1000.0 / static_cast<double>(silence.count()) * 4;
    EXPECT_LE(static_cast<double>(outcome.turns.size()), (seconds + 1) * roundsPerSecond * replies)
        << outcome.turns.size() << " turns in " << seconds << " s";
  }
}

// More replies than a round has room for: each takes turns of the least a turn carries, and the
// service takes on as many as keep every client's silence, its wait for its first bytes included,
// within the fetcher's time-out, also when they come in just as a lone reply's long turn begins. A
// lone reply is always taken on, however short the time-out.
TEST(PeerCachePace, TheRepliesTakenOnHearWithinTheTimeOutAndALoneOneAlways) {
  struct Crowd {
    Sharing sharing;
    milliseconds silence;
    bool allServed;
  };
  const Crowd crowds[] = {
      {{"100 replies at 1 MiB/s, together", kMiB, {{100, 16 * 1024}}}, milliseconds(500), true},
      {{"100 replies at 1 MiB/s, together, their threads waking late", kMiB, {{100, 16 * 1024}}, milliseconds(2)},
       milliseconds(500),
       true},
      {{"320 replies at 1 MiB/s, together", kMiB, {{320, 16 * 1024}}}, milliseconds(500), false},
      {{"400 replies at 1 MiB/s, one by one", kMiB, {{400, 64 * 1024, {}, milliseconds(1)}}}, milliseconds(500), false},
      {{"a crowd coming in as a lone reply's long turn begins, at 1 MiB/s",
        kMiB,
        {{1, 4 * kMiB}, {200, 16 * 1024, milliseconds(1)}}},
       milliseconds(500),
       false},
      // Under a longer time-out a lone reply's turn is no longer than under the usual one: more
      // replies are taken on, and still hear within the time-out.
      {{"a crowd coming in as a lone reply's turn begins, at 1 MiB/s, under a long time-out",
        kMiB,
        {{1, 4 * kMiB}, {3000, 16 * 1024, milliseconds(1)}}},
       milliseconds(5000),
       false},
      {{"300 replies at 10 MiB/s, together", 10 * kMiB, {{300, 64 * 1024}}}, milliseconds(50), false},
      {{"10 replies at 1 MiB/s, together", kMiB, {{10, 4096}}}, milliseconds(12), false},
      {{"a lone 1-byte reply at 1 MiB/s", kMiB, {{1, 1}}}, milliseconds(12), true},
      {{"a lone reply at 1 MiB/s", kMiB, {{1, 64 * 1024}}}, milliseconds(12), true},
      {{"a lone reply at 1 MiB/s, longer than the time-out's worth of bytes", kMiB, {{1, 16 * 1024}}},
       milliseconds(1),
       true},
      {{"a lone 1-byte reply at 10 MiB/s", 10 * kMiB, {{1, 1}}}, milliseconds(2), true},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.sharing.name);
    int replies = 0;
    for (const Arriving& arriving : crowd.sharing.replies) replies += arriving.count;
    const Outcome outcome = Share(crowd.sharing, crowd.silence);
    EXPECT_EQ(outcome.unsent, 0u) << "replies waiting for a turn that nothing gives them";
    const auto ms = [](Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); };
    EXPECT_LE(outcome.longestWait, crowd.silence) << ms(outcome.longestWait) << " ms";
    if (crowd.allServed) {
      EXPECT_EQ(outcome.served, replies);
      continue;
    }
    EXPECT_LT(outcome.served, replies);
    // Refused only when the time-out holds little more: the least turns of those taken on fill two
    // thirds of what is left of it after a round, which one that comes in may wait for its first.
    const double leastTurns = static_cast<double>(crowd.sharing.bytesPerSecond) *
                              std::chrono::duration<double>(crowd.silence).count() / 2048;
    EXPECT_GE(outcome.served, static_cast<int>(leastTurns * 2 / 5)) << "of " << leastTurns;
  }
}

// The most the turns given carry in any second, from any moment on, as a share of what the limit
// carries in a second.
double BusiestSecond(const Outcome& outcome, int64_t bytesPerSecond) {
  const std::vector<Given>& turns = outcome.turns;
  size_t most = 0, within = 0;
  for (size_t from = 0, to = 0; from < turns.size(); within -= turns[from++].bytes) {
    for (; to < turns.size() && turns[to].at < turns[from].at + std::chrono::seconds(1); ++to)
      within += turns[to].bytes;
    most = std::max(most, within);
  }
  return static_cast<double>(most) / static_cast<double>(bytesPerSecond);
}

// A turn's bytes go at once, and so do first bytes and the turns a late thread catches up on: yet
// however long a round the fetchers' time-out makes, no second carries more than the limit and the
// margin the usual time-out keeps, about a fifth.
TEST(PeerCachePace, NoSecondCarriesMuchOverTheLimitWhateverTheTimeOut) {
  // Four seconds of the limit in all, some rounds of the usual time-out: the sizes are those at
  // 1 MiB/s, and grow with the limit.
  const Sharing crowds[] = {
      {"a lone reply", kMiB, {{1, 4 * kMiB}}},
      {"8 replies together", kMiB, {{8, kMiB / 2}}},
      // More first bytes at once than a round of the usual time-out keeps for them.
      {"a crowd of small replies coming in beside a long one",
       kMiB,
       {{1, 3 * kMiB}, {800, 1024, milliseconds(1500)}}},
      {"a lone reply, its thread stalling once", kMiB, {{1, 4 * kMiB}}, {}, milliseconds(700)},
  };
  for (const int64_t bytesPerSecond : {kMiB, 30 * kMiB})
    for (const milliseconds silence : {milliseconds(500), milliseconds(5000), milliseconds(30000)})
      for (Sharing sharing : crowds) {
        SCOPED_TRACE(std::string(sharing.name) + " at " + std::to_string(bytesPerSecond / kMiB) + " MiB/s, time-out " +
                     std::to_string(silence.count()) + " ms");
        sharing.bytesPerSecond = bytesPerSecond;
        for (Arriving& arriving : sharing.replies) arriving.bytesEach *= bytesPerSecond / kMiB;
        const Outcome outcome = Share(sharing, silence);
        EXPECT_EQ(outcome.unsent, 0u) << "replies waiting for a turn that nothing gives them";
        EXPECT_LE(BusiestSecond(outcome, bytesPerSecond), 1.25);
      }
}

TEST(PeerCachePace, WithoutALimitATurnIsAtOnceAndWhole) {
  SharedPace pace(0, milliseconds(500));
  SharedPace::Reply reply(pace);
  EXPECT_EQ(reply.Take(12345), 12345u);
}

// The service stops: a reply waiting for its turn gets none, and so does one that asks then.
TEST(PeerCachePace, AStopEndsTheWaits) {
  SharedPace pace(1024, milliseconds(500));
  SharedPace::Reply first(pace), second(pace);
  ASSERT_GT(first.Take(1 << 20), 0u);  // the limit then carries its bytes for seconds
  std::thread waiting([&] { EXPECT_EQ(second.Take(1 << 20), 0u); });
  std::this_thread::sleep_for(milliseconds(50));
  pace.Stop();
  waiting.join();
  EXPECT_EQ(first.Take(1 << 20), 0u);
}

}  // namespace
}  // namespace rz::peercache_tests
