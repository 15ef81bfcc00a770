// What a forked child finds of the parent, and how it resets it. fork() copies only the
// thread that calls it: a lock another thread held at that moment would stay held in the child for
// ever, what it guards could be half changed, and the threads, connections and files an object
// works with are the parent's.
//
// Process-wide state is reset by the fork handlers here, in the child before fork() returns, once
// every lock below is free again and with no other thread running, never by a getpid() check at
// use or a call made only to bring a reset to life. An object's own resources are the one thing a
// child finds by a check at use, its ForkStamp's:
// - state guarded by a lock is reset by that lock's `childReset` (BasicForkSafeMutex). Every
//   process-wide lock is such a lock, unless what it guards is left untouched in a child;
// - process-wide state with no lock (a thread's own value, a counter) by a ForkChildReset of
//   namespace scope, registered when the module loads and not when some call first needs it;
// - an object's own resources (its threads, connections, files) by the ForkStamp it was made
//   with, which tells it inherited once the handlers have counted a fork: such an object may live
//   on another thread's stack, which the child reuses for its own threads, so that it can hold no
//   registration (nor a lock of these: locks are of static storage or on the heap).
// A reset waits for nothing, and what the parent left stays untouched (AbandonInChild): a child
// never joins a thread it does not have, and never closes, shuts down, reads or writes the
// parent's connections or files.
// A library's one-time set-up runs under a ForkSafeOnce, which fork() waits for, so that a child
// finds it done or not begun, never cut in half by a thread it does not have. OpenSSL's own
// process-wide locks, which no handler here can reach, are the subject of crypto/openssl_fork.h.
// For the same reason process-wide state that a lock-free call reaches (its locks, tables and
// handler slots) is never a function's static with a constructor that runs: a thread preempted
// inside such a static's first construction leaves its guard taken in a child for ever, and no
// handler can wait for it. Such state is constant-initialised (`constinit`: no guard, no order at
// load), made at load of namespace scope when nothing at load uses it before, or made at first use
// by a ForkSafeLazy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// A child's reset for process-wide state that no lock guards (see the top of this file): of static
// storage only.
class ForkChildReset final : private ForkRegistered {
 public:
  explicit ForkChildReset(std::function<void()> reset) : ForkRegistered(AtFork::Renew, std::move(reset)) {
    Register();
  }
  ~ForkChildReset() { Unregister(); }

 private:
  bool TryTakeForFork() override { return true; }
  void ReleaseAfterFork() override {}
  void RenewInChild() override {}
};

// How many forks lie between the process that loaded the module and this one.
uint64_t ForkGeneration() noexcept;

// Tells an object made in this process from one a forked child inherited, whose threads,
// connections and files are the parent's.
class ForkStamp {
 public:
  bool Inherited() const noexcept { return generation_ != ForkGeneration(); }
  // The object has left what was the parent's and is this process's own from now on.
  void Adopt() noexcept { generation_ = ForkGeneration(); }

 private:
  uint64_t generation_ = ForkGeneration();
};

// Runs a set-up once per process (per object, as a member of one on the heap), where no fork()
// can cut it in half: fork() waits while one runs. The set-up is short work that waits for
// nothing and never asks for the interpreter lock (see AtFork::Wait); one that raises is tried
// again by the next call.
class ForkSafeOnce {
 public:
  template <class SetUp>
  void Call(SetUp&& setUp) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<ForkSafeMutex> guard(lock_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<SetUp>(setUp)();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> done_{false};
  ForkSafeMutex lock_{AtFork::Wait};
};

// Waits for a fork under way to end, then enters every lock made so far in the list that the next
// fork goes through: a lock inside a value made at first use is waited for by every fork from the
// moment the value is published, and no thread can hold it unseen while a fork runs.
void ListLocksMadeSoFar() noexcept;

// A process-wide value made at its first use, from what is known only then (the program's name,
// the environment, the base directory). It needs no construction of its own: constant-initialised
// and never destroyed, it is ready before any initialiser runs at load, in whatever order, and as
// a function's static it takes no guard (threads may read it while the process exits, too). The
// value is made outside any lock and published whole, so a child forked while a thread makes it
// finds it made or not begun, never a guard or a lock taken for ever. Threads that make it at
// once each make one and all but the first drop theirs: `make` has no effect beside its result.
// One that raises publishes nothing, and the next call tries again.
template <class T>
class ForkSafeLazy {
 public:
  constexpr ForkSafeLazy() = default;
  ForkSafeLazy(const ForkSafeLazy&) = delete;
  ForkSafeLazy& operator=(const ForkSafeLazy&) = delete;

  template <class Make>
  T& Get(Make&& make) {
    if (T* value = value_.load(std::memory_order_acquire)) return *value;
    std::unique_ptr<T> made(new T(std::forward<Make>(make)()));
    ListLocksMadeSoFar();
    T* first = nullptr;
    if (value_.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *made.release();
    return *first;
  }
  T& Get() {
    return Get([] { return T(); });
  }

 private:
  std::atomic<T*> value_{nullptr};
};

// Puts the parent's `value` out of reach in a forked child without destroying it: its
// destructor would join threads or close connections that are the parent's.
template <class T>
void AbandonInChild(T& value) {
  static_cast<void>(new T(std::move(value)));  // never freed: the child's exit takes the memory
}

}  // namespace rz
