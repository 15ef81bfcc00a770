// Locks of process-wide state that a forked child can still take. fork() copies only the thread
// that calls it: a lock another thread held at that moment would stay held in the child for ever,
// and what it guards could be half changed. Every process-wide lock is one of these, unless what
// it guards is left untouched in a child (AbandonInChild, below).
#pragma once

#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace rz {

enum class AtFork {
  // Held only for short work that waits for nothing (a pointer copy, a look-up): fork() waits
  // until every one is free at once, so the child finds them free and what they guard whole. The
  // interpreter lock is never asked for while one is held: the forking thread holds it.
  Wait,
  // May be held across a wait (disk, network, a call into Python), which fork() must not wait
  // for: the child gets it free, and its reset must leave what it guards in a state it can trust.
  Renew,
};

// What the fork handlers see of a lock.
class ForkRegistered {
 public:
  ForkRegistered(const ForkRegistered&) = delete;
  ForkRegistered& operator=(const ForkRegistered&) = delete;

 protected:
  ForkRegistered(AtFork atFork, std::function<void()> childReset)
      : atFork_(atFork), childReset_(std::move(childReset)) {}
  ~ForkRegistered() = default;
  // Called by the complete lock, so that no fork sees one half made or half gone.
  void Register();
  void Unregister();

 private:
  friend class ForkRegistry;
  virtual bool TryTakeForFork() = 0;
  virtual void ReleaseAfterFork() = 0;
  virtual void RenewInChild() = 0;

  const AtFork atFork_;
  std::function<void()> childReset_;
  bool heldForFork_ = false;  // taken by the fork's prepare step, in the forking thread
  ForkRegistered* previous_ = nullptr;
  ForkRegistered* next_ = nullptr;
};

template <class Mutex>
class BasicForkSafeMutex final : private ForkRegistered {
 public:
  // `childReset`, when given, runs in every forked child once every such lock is free again, with
  // no other thread running: it drops or mends the parent's state (it may take this lock).
  explicit BasicForkSafeMutex(AtFork atFork, std::function<void()> childReset = {})
      : ForkRegistered(atFork, std::move(childReset)) {
    Register();
  }
  ~BasicForkSafeMutex() { Unregister(); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void lock_shared() { mutex_.lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }

 private:
  bool TryTakeForFork() override { return mutex_.try_lock(); }
  void ReleaseAfterFork() override { mutex_.unlock(); }
  // Only the child's one thread runs: a lock a vanished thread held is made anew, not unlocked.
  void RenewInChild() override { new (&mutex_) Mutex(); }

  Mutex mutex_;
};

using ForkSafeMutex = BasicForkSafeMutex<std::mutex>;
using ForkSafeSharedMutex = BasicForkSafeMutex<std::shared_mutex>;

// Puts the parent's `value` out of reach in a forked child without destroying it: its
// destructor would join threads or close connections that are the parent's.
template <class T>
void AbandonInChild(T& value) {
  static_cast<void>(new T(std::move(value)));  // never freed: the child's exit takes the memory
}

}  // namespace rz
