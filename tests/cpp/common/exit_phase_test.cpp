// The libraries' exit phase: who passes a checkpoint once it is marked.
#include "common/exit_phase.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rz {
namespace {

TEST(ExitPhase, TheExitingThreadPassesAndTheMarkStays) {
  // In a child: the mark is for good, and would park the checkpoints of the tests after this one.
  EXPECT_EXIT(
      {
        MarkExitPhase();
        if (!ExitPhaseBegan()) std::_Exit(1);
        ParkIfExiting();  // the thread that marked the phase runs the exit: it never parks
        MarkExitPhase();  // a second mark changes nothing
        std::_Exit(ExitPhaseBegan() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rz
