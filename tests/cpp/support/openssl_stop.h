// Stops a thread inside OpenSSL and forks from another meanwhile: whether fork() waited for the
// OpenSSL work the stopped thread was in. OpenSSL's allocations pass through here (set when the
// suite loads, before OpenSSL's first allocation, as OpenSSL requires): a thread that armed itself
// stops in its next one, inside the OpenSSL call that made it, as a thread preempted there would.
#pragma once

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace rz::test {
namespace openssl_stop {

inline thread_local bool armed = false;
inline thread_local bool armedForRelease = false;
inline std::mutex lock;
inline std::condition_variable changed;
inline bool stopped = false;       // under `lock`: the armed thread waits inside an allocation
inline bool forkReturned = false;  // under `lock`

// Waits until the fork returned in the parent. A fork that waits for this thread's work never
// returns meanwhile: the bound lets the thread go on, and the fork after it.
inline void StopUntilForked() {
  std::unique_lock<std::mutex> guard(lock);
  stopped = true;
  changed.notify_all();
  changed.wait_for(guard, std::chrono::seconds(2), [] { return forkReturned; });
  stopped = false;
}

inline void* Allocate(size_t size, const char*, int) {
  if (armed) {
    armed = false;
    StopUntilForked();
  }
  return std::malloc(size);
}
inline void* Reallocate(void* address, size_t size, const char*, int) { return std::realloc(address, size); }
inline void Release(void* address, const char*, int) {
  if (armedForRelease && address) {
    armedForRelease = false;
    StopUntilForked();
  }
  std::free(address);
}

inline const bool installed = CRYPTO_set_mem_functions(Allocate, Reallocate, Release) == 1;

}  // namespace openssl_stop

// The calling thread stops in its next OpenSSL allocation (see ForkWaitedForOpenSslWork).
inline void StopInNextOpenSslAllocation() { openssl_stop::armed = true; }
// The same in its next release of memory, as in the free of an object.
inline void StopInNextOpenSslRelease() { openssl_stop::armedForRelease = true; }
// The calling thread stops here, as it would in an allocation.
inline void StopHereUntilForked() { openssl_stop::StopUntilForked(); }

// Runs `route` on a thread of its own, which calls StopInNextOpenSslAllocation (or one of the
// others above) where it is about to enter the OpenSSL work in question, and forks once it
// stopped there. True when fork()
// returned only after the thread left that allocation (the child exits at once).
inline bool ForkWaitedForOpenSslWork(const std::function<void()>& route) {
  using namespace openssl_stop;
  if (!installed) {
    ADD_FAILURE() << "OpenSSL allocated before the suite could see its allocations";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    stopped = false;
    forkReturned = false;
  }
  std::thread worker(route);
  bool reached = false;
  {
    std::unique_lock<std::mutex> guard(lock);
    reached = changed.wait_for(guard, std::chrono::seconds(60), [] { return stopped; });
  }
  EXPECT_TRUE(reached) << "the route made no OpenSSL allocation after arming";
  const pid_t child = fork();
  if (child == 0) _exit(0);
  bool waited = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    waited = !stopped;
    forkReturned = true;
  }
  changed.notify_all();
  worker.join();
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  EXPECT_GT(child, 0);
  return waited;
}

}  // namespace rz::test
