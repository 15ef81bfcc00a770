// The registry of fork-safe locks and its three fork handlers.
#include "common/fork_safety.h"

#include <pthread.h>
#include <sched.h>

namespace rz {

// Every live lock, newest first. Its own lock is held from the prepare step to the end of the
// fork, so that no lock is removed while the locks are taken and given back; one added meanwhile
// waits in `pending`, free, and the child renews it with the others.
class ForkRegistry {
 public:
  // Pushed without the list's lock, which a fork holds from its prepare step to its end: a lock
  // made as a function-local static would wait for it inside the static's guard, and a child
  // forked meanwhile would find that guard taken for ever. Joins the list at the next look.
  static void Add(ForkRegistered* lock) {
    InstallHandlers();
    ForkRegistered* head = pending.load(std::memory_order_relaxed);
    do {
      lock->next_ = head;
    } while (!pending.compare_exchange_weak(head, lock, std::memory_order_release, std::memory_order_relaxed));
  }

  static void ListPending() {
    std::lock_guard<std::mutex> guard(listLock);  // a fork holds it from its prepare step to its end
    JoinPending();
  }

  static void Remove(ForkRegistered* lock) {
    std::lock_guard<std::mutex> guard(listLock);
    JoinPending();
    if (lock->previous_) lock->previous_->next_ = lock->next_;
    else first = lock->next_;
    if (lock->next_) lock->next_->previous_ = lock->previous_;
  }

 private:
  // The first locks are made while the module loads, before any thread of ours runs.
  static void InstallHandlers() {
    if (installed.load(std::memory_order_relaxed) || installed.exchange(true)) return;
    installed = pthread_atfork(Prepare, Parent, Child) == 0;
  }

  // Under listLock.
  static void JoinPending() {
    for (ForkRegistered* lock = pending.exchange(nullptr, std::memory_order_acquire); lock;) {
      ForkRegistered* following = lock->next_;
      lock->previous_ = nullptr;
      lock->next_ = first;
      if (first) first->previous_ = lock;
      first = lock;
      lock = following;
    }
  }

  // All or none, and again until all: a thread that holds one lock while it asks for another,
  // or for the list, is never waited for while the prepare step holds what it asks for.
  static void Prepare() noexcept {
    for (;;) {
      listLock.lock();
      JoinPending();
      if (TakeEveryWaitLock()) return;
      listLock.unlock();
      sched_yield();
    }
  }

  static bool TakeEveryWaitLock() {
    for (ForkRegistered* lock = first; lock; lock = lock->next_) {
      if (lock->atFork_ != AtFork::Wait) continue;
      if (!lock->TryTakeForFork()) {
        ReleaseTaken();
        return false;
      }
      lock->heldForFork_ = true;
    }
    return true;
  }

  static void ReleaseTaken() {
    for (ForkRegistered* lock = first; lock; lock = lock->next_) {
      if (!lock->heldForFork_) continue;
      lock->heldForFork_ = false;
      lock->ReleaseAfterFork();
    }
  }

  static void Parent() noexcept {
    ReleaseTaken();
    listLock.unlock();
  }

  static void Child() noexcept {
    generation.fetch_add(1, std::memory_order_relaxed);
    JoinPending();  // made since the prepare step: free, and renewed all the same
    for (ForkRegistered* lock = first; lock; lock = lock->next_) {
      lock->heldForFork_ = false;
      lock->RenewInChild();
    }
    listLock.unlock();  // held by this thread since the prepare step
    for (ForkRegistered* lock = first; lock; lock = lock->next_)
      if (lock->childReset_) lock->childReset_();
  }

  friend uint64_t ForkGeneration() noexcept;
  friend void ListLocksMadeSoFar() noexcept;

  static inline std::atomic<uint64_t> generation{0};
  static inline std::atomic<bool> installed{false};
  static inline std::atomic<ForkRegistered*> pending{nullptr};  // added, not yet in the list
  static inline std::mutex listLock;
  static inline ForkRegistered* first = nullptr;
};

uint64_t ForkGeneration() noexcept { return ForkRegistry::generation.load(std::memory_order_relaxed); }

void ListLocksMadeSoFar() noexcept { ForkRegistry::ListPending(); }

void ForkRegistered::Register() { ForkRegistry::Add(this); }

void ForkRegistered::Unregister() { ForkRegistry::Remove(this); }

}  // namespace rz
