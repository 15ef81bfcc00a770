// The catch of our callbacks and boundaries: the unwind that ends a thread passes through it, and
// any other exception is handed over inside its catch block. Under the sanitizers this also shows
// that the catch binds no null reference the null check would report.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "common/forced_unwind.h"

namespace rz {
namespace {

struct EndedThread {
  bool failureHandled = false;
  bool wentOn = false;
};

void* EndInsideTheCatch(void* argument) {
  auto* ended = static_cast<EndedThread*>(argument);
  CatchAllButForcedUnwind([] { pthread_exit(nullptr); }, [ended] { ended->failureHandled = true; });
  ended->wentOn = true;
  return nullptr;
}

TEST(ForcedUnwind, TheUnwindThatEndsAThreadPassesUntouched) {
  EndedThread ended;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, EndInsideTheCatch, &ended), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_FALSE(ended.failureHandled);
  EXPECT_FALSE(ended.wentOn);
}

TEST(ForcedUnwind, AnyOtherExceptionIsHandedOverInsideItsCatch) {
  const std::string seen = CatchAllButForcedUnwind([]() -> std::string { throw std::runtime_error("refused"); },
                                                   [] {
                                                     try {
                                                       throw;
                                                     } catch (const std::exception& error) {
                                                       return std::string(error.what());
                                                     }
                                                   });
  EXPECT_EQ(seen, "refused");
  EXPECT_EQ(CatchAllButForcedUnwind([] { return 7; }, [] { return 0; }), 7);
  EXPECT_THROW(CatchAllButForcedUnwind([] { throw 1; }, [] { throw; }), int);
}

}  // namespace
}  // namespace rz
