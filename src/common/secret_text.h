// The one holder of secrets in memory (passwords, key material, decrypted secrets): its bytes are
// wiped when it dies, when it is emptied and when its content moves on; and the one wiper, which
// also serves the buffers of secrets that other owners hold (a C library's, an arena's).
#pragma once

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace rz {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop as a dead store.
inline void WipeBytes(void* data, size_t size) noexcept {
  if (size != 0) explicit_bzero(data, size);
}
inline void WipeBytes(std::span<std::byte> bytes) noexcept { WipeBytes(bytes.data(), bytes.size()); }

// Wipes the whole buffer of `text`, the bytes past its end included (a short string moved away
// leaves its bytes behind in the inline buffer), then empties it.
inline void WipeText(std::string& text) noexcept {
  text.resize(text.capacity());  // cannot allocate: the capacity is already there
  WipeBytes(text.data(), text.size());
  text.clear();
}

class SecretText {
 public:
  SecretText() = default;
  // Takes over `text`; the caller's string is left wiped.
  explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) { WipeText(text); }
  explicit SecretText(std::string_view text) : text_(text) {}
  // Not explicit: a literal (a test's, an empty default) or a C string from a parser converts in place.
  SecretText(const char* text) : text_(text ? text : "") {}  // NOLINT(google-explicit-constructor)
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { WipeText(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      WipeText(text_);
      text_ = std::move(other.text_);
      WipeText(other.text_);
    }
    return *this;
  }
  // A copy is a second wiped holder: structures that carry a secret (a URL, a transfer) stay
  // copyable without the secret ever passing through a plain string.
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      std::string copy(other.text_);  // built first: a failed allocation leaves this one whole
      WipeText(text_);
      text_ = std::move(copy);
      WipeText(copy);
    }
    return *this;
  }
  ~SecretText() { WipeText(text_); }

  const std::string& str() const noexcept { return text_; }
  // For the APIs that fill a string in place; it stays wiped with this holder.
  std::string& mutable_str() noexcept { return text_; }
  const char* data() const noexcept { return text_.data(); }
  size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  void Wipe() noexcept { WipeText(text_); }
  // Appends `more` (which may be this text itself). A buffer that must grow is replaced by a
  // larger one and wiped, where appending through mutable_str() would leave the old one to the
  // allocator as it is.
  SecretText& Append(std::string_view more) {
    if (text_.size() + more.size() <= text_.capacity()) {
      text_.append(more);
      return *this;
    }
    std::string grown;
    grown.reserve(std::max(text_.capacity() * 2, text_.size() + more.size()));
    grown.append(text_).append(more);
    WipeText(text_);
    text_.swap(grown);  // `grown` leaves with the old, wiped buffer
    return *this;
  }

 private:
  std::string text_;
};

}  // namespace rz
