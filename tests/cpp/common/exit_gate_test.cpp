// The exit gate in a process made by fork(): the child has only the thread that forked, and its
// exit does not wait for the calls the parent's other threads are inside.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/exit_gate.h"

namespace rz {
namespace {

// The parent's outcome as its exit code: 0 when the child's closing returned at once.
int ForkWhileAnotherThreadIsInside() {
  std::promise<void> entered;
  std::promise<void> release;
  std::thread caller([&] {
    ExitGatePass pass;
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  pid_t child = fork();
  if (child == 0) {
    // Were the parent's call counted here, this would wait for the whole bound: the test's
    // time-out ends it first.
    CloseExitGate(std::chrono::hours(24));
    std::_Exit(0);
  }
  release.set_value();
  caller.join();
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 10;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 11;
}

TEST(ExitGate, AForkedChildDoesNotWaitForTheCallsOfThreadsItDoesNotHave) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child of its own: the gate closes once for the whole process.
  EXPECT_EXIT(std::_Exit(ForkWhileAnotherThreadIsInside()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rz
