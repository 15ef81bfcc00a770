// One mutex per key, made on first use and let go once nobody holds it: work on one key waits
// for other work on that key only, never for work on another. A forked child starts with fresh
// mutexes: the parent's may be held by threads the child does not have.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/fork_safety.h"

namespace rz {

// `Mutex`: std::timed_mutex where a wait for a key's holder must be bounded.
template <class Mutex>
class BasicKeyedMutexes {
 public:
  // The mutex of `key`; the caller locks it, and keeps the pointer while it does.
  std::shared_ptr<Mutex> For(const std::string& key) {
    std::lock_guard<ForkSafeMutex> guard(lock_);
    // Keys nobody holds go, so that the map stays as small as the work under way.
    std::erase_if(slots_, [](const auto& item) { return item.second.expired(); });
    std::weak_ptr<Mutex>& slot = slots_[key];
    std::shared_ptr<Mutex> mutex = slot.lock();
    if (!mutex) slot = mutex = std::make_shared<Mutex>();
    return mutex;
  }

 private:
  std::map<std::string, std::weak_ptr<Mutex>> slots_;
  ForkSafeMutex lock_{AtFork::Wait, [this] { slots_.clear(); }};  // the map, held only to find or make a slot
};

using KeyedMutexes = BasicKeyedMutexes<std::mutex>;

}  // namespace rz
