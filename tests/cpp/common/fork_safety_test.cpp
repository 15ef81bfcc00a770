// Process-wide locks across fork(): what a child finds of a lock that another thread held.
#include "common/fork_safety.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace rz {
namespace {

// Forks; the child runs `check` and leaves with its result as exit code. The child's exit code.
int InChild(const std::function<int()>& check) {
  pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A short lock held at the fork: the fork waits for it, so the child finds it free and the value
// it guards whole, and the parent can take it again.
TEST(ForkSafeMutex, AWaitLockIsLetGoBeforeTheForkAndTheChildFindsItsValueWhole) {
  ForkSafeMutex lock(AtFork::Wait);
  int value = 0;
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard<ForkSafeMutex> guard(lock);
    held.set_value();
    value = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a fork comes meanwhile
    value = 2;
  });
  held.get_future().wait();
  EXPECT_EQ(InChild([&] {
              if (!lock.try_lock()) return 1;
              return value == 2 ? 0 : 2;
            }),
            0);
  holder.join();
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

// A lock held across a wait that ends only after the fork: the fork does not wait for it, the
// child gets it free, and the child's reset runs there only.
TEST(ForkSafeMutex, ARenewedLockDoesNotHoldTheForkAndTheChildResetsWhatItGuards) {
  int value = 1;
  ForkSafeMutex lock(AtFork::Renew, [&] { value = 0; });
  std::promise<void> held, forked;
  std::thread holder([&, forkDone = forked.get_future()] {
    std::lock_guard<ForkSafeMutex> guard(lock);
    held.set_value();
    forkDone.wait();
  });
  held.get_future().wait();
  int childs = InChild([&] {
    if (!lock.try_lock()) return 1;
    return value == 0 ? 0 : 2;
  });
  forked.set_value();
  holder.join();
  EXPECT_EQ(childs, 0);
  EXPECT_EQ(value, 1);
}

// Locks made and dropped on other threads while they hold another one: a fork meanwhile neither
// waits for ever nor misses a lock.
TEST(ForkSafeMutex, ForksGoOnWhileOtherThreadsMakeLocksUnderTheirOwn) {
  ForkSafeMutex outer(AtFork::Wait);
  std::atomic<bool> stop{false};
  std::vector<std::thread> makers;
  for (int i = 0; i < 4; ++i)
    makers.emplace_back([&] {
      while (!stop) {
        {
          std::lock_guard<ForkSafeMutex> guard(outer);
          ForkSafeMutex inner(AtFork::Wait);
          std::lock_guard<ForkSafeMutex> innerGuard(inner);
        }
        std::this_thread::yield();
      }
    });
  for (int round = 0; round < 50; ++round)
    EXPECT_EQ(InChild([&] { return outer.try_lock() ? 0 : 1; }), 0) << round;
  stop = true;
  for (std::thread& maker : makers) maker.join();
}

}  // namespace
}  // namespace rz
