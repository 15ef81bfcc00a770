// Runs independent pieces of work on all cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/forced_unwind.h"

namespace rz::packages {

// Calls work(worker, index) once for every index below `count`, spread over at most
// `maxWorkers` threads (the cores when 0); `worker` numbers the thread. The first exception
// stops the remaining work and is raised again here.
template <class Work>
void ParallelFor(size_t count, Work&& work, unsigned maxWorkers = 0) {
  unsigned workers = maxWorkers ? maxWorkers : std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<size_t>(workers, count));
  if (workers <= 1) {
    for (size_t index = 0; index < count; ++index) work(0u, index);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureLock;
  std::vector<std::thread> threads;
  for (unsigned worker = 0; worker < workers; ++worker) {
    threads.emplace_back([&, worker] {
      for (size_t index; !failed && (index = next++) < count;) {
        CatchAllButForcedUnwind([&] { work(worker, index); },
                                [&] {
                                  std::lock_guard<std::mutex> guard(failureLock);
                                  if (!failure) failure = std::current_exception();
                                  failed = true;
                                });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace rz::packages
