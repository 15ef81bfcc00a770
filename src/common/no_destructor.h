// Process-wide objects that must outlive every other static: built on first use, never destroyed.
#pragma once

#include <new>
#include <utility>

namespace rz {

// Module-wide state is still needed by the unload block, which runs after the C++ runtime has
// destroyed ordinary statics; keeping such objects alive to the very end avoids use after
// destruction at process exit.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() noexcept { return *Get(); }
  T* operator->() noexcept { return Get(); }
  T* Get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace rz
