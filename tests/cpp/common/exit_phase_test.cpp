// The libraries' exit phase: who passes a checkpoint once it is marked, and a mark taken back.
#include "common/exit_phase.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace rz {
namespace {

TEST(ExitPhase, TheExitingThreadPassesAndAMarkTakenBackLetsEveryThreadPass) {
  MarkExitPhase();
  ASSERT_TRUE(ExitPhaseBegan());
  ParkIfExiting();  // the thread that marked the phase runs the exit: it never parks

  // A host that finalised the interpreter and imports the module into a new one goes on: another
  // thread's checkpoint must not park it for good.
  ReopenAfterExitPhase();
  EXPECT_FALSE(ExitPhaseBegan());
  std::promise<void> passed;
  std::future<void> done = passed.get_future();
  std::thread other([&passed] {
    ParkIfExiting();
    passed.set_value();
  });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (returned) other.join();
  else other.detach();  // parked for good: the process ends around it
  EXPECT_TRUE(returned);

  // The mark can be set again, by whichever thread exits next.
  MarkExitPhase();
  EXPECT_TRUE(ExitPhaseBegan());
  ReopenAfterExitPhase();
}

}  // namespace
}  // namespace rz
