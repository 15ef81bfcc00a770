// The registry of fork-safe locks and its three fork handlers.
#include "common/fork_safety.h"

#include <pthread.h>
#include <sched.h>

namespace rz {

// Every live lock, newest first. Its own lock is held from the prepare step to the end of the
// fork, so that no lock is added or removed while the locks are taken and given back.
class ForkRegistry {
 public:
  static void Add(ForkRegistered* lock) {
    std::lock_guard<std::mutex> guard(listLock);
    InstallHandlers();
    lock->next_ = first;
    if (first) first->previous_ = lock;
    first = lock;
  }

  static void Remove(ForkRegistered* lock) {
    std::lock_guard<std::mutex> guard(listLock);
    if (lock->previous_) lock->previous_->next_ = lock->next_;
    else first = lock->next_;
    if (lock->next_) lock->next_->previous_ = lock->previous_;
  }

 private:
  static void InstallHandlers() {
    static bool installed = false;  // read and set under listLock
    if (!installed) installed = pthread_atfork(Prepare, Parent, Child) == 0;
  }

  // All or none, and again until all: a thread that holds one lock while it asks for another,
  // or for the list, is never waited for while the prepare step holds what it asks for.
  static void Prepare() noexcept {
    for (;;) {
      listLock.lock();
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
    for (ForkRegistered* lock = first; lock; lock = lock->next_) {
      lock->heldForFork_ = false;
      lock->RenewInChild();
    }
    listLock.unlock();  // held by this thread since the prepare step
    for (ForkRegistered* lock = first; lock; lock = lock->next_)
      if (lock->childReset_) lock->childReset_();
  }

  static inline std::mutex listLock;
  static inline ForkRegistered* first = nullptr;
};

void ForkRegistered::Register() { ForkRegistry::Add(this); }

void ForkRegistered::Unregister() { ForkRegistry::Remove(this); }

}  // namespace rz
