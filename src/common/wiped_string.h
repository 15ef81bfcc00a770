// Text that holds a secret (a password, a key): its memory is overwritten before it is given back.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rz {

// Every block the container frees, also when it grows, is wiped first.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, size_t count) noexcept {
    OPENSSL_cleanse(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// A secret text. Short texts live inside the object itself, so the object wipes its own storage
// too when it goes or is moved from; copies are explicit.
class WipedString {
 public:
  using Buffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  WipedString() = default;
  explicit WipedString(std::string_view text) : text_(text.data(), text.size()) {}
  WipedString(WipedString&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  WipedString& operator=(WipedString&& other) noexcept {
    if (this != &other) {
      Wipe();
      text_ = std::move(other.text_);
      other.Wipe();
    }
    return *this;
  }
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { Wipe(); }

  void Wipe() noexcept {
    OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }
  std::string_view View() const noexcept { return text_; }
  Buffer& Text() noexcept { return text_; }  // to fill it in place
  size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

 private:
  Buffer text_;
};

// Wipes a plain string's buffer when the scope ends: for the intermediate forms of a secret that
// an existing routine hands back as std::string (a file's content, a decoded text).
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& text) noexcept : text_(text) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { OPENSSL_cleanse(text_.data(), text_.capacity()); }

 private:
  std::string& text_;
};

}  // namespace rz
