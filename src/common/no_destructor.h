// Process-wide objects that must outlive every other static: never destroyed.
#pragma once

#include <utility>

namespace rz {

// Module-wide state is still needed by the unload block, which runs after the C++ runtime has
// destroyed ordinary statics; keeping such objects alive to the very end avoids use after
// destruction at process exit. One whose constructor is constant (an empty text or list) is
// `constinit`: made before any code runs, it is there for every initialiser at load, in whatever
// order (see common/fork_safety.h).
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  constexpr explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() {}  // the member of a union is destroyed only when asked to: never here

  T& operator*() noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  T* Get() noexcept { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace rz
