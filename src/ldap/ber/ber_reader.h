// Reading definite-length BER elements from received bytes, every length checked against what
// is left.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rz::ldap {

// Where one element sits in a byte string: its tag, and its content's place.
struct BerHeader {
  uint8_t tag;
  size_t contentStart;
  size_t length;
  size_t End() const { return contentStart + length; }
};

// The element starting at `at`: nothing when its header is cut, its length indefinite or longer
// than four bytes, or its content runs past the end of `data`.
std::optional<BerHeader> ParseBerHeader(std::string_view data, size_t at);

class BerReader {
 public:
  explicit BerReader(std::string_view data) : data_(data) {}

  bool AtEnd() const { return at_ >= data_.size(); }
  std::optional<uint8_t> PeekTag() const {
    return AtEnd() ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(data_[at_]));
  }
  // The content of the next element when its tag is `tag`; the reader moves past it. Nothing,
  // and no move, for another tag, an indefinite or oversized length, or content past the end.
  std::optional<std::string_view> Read(uint8_t tag);
  // The next element whatever its tag, the reader moving past it.
  std::optional<BerHeader> ReadAny();
  // The position in the data given to the reader.
  size_t Position() const { return at_; }
  std::string_view Rest() const { return data_.substr(std::min(at_, data_.size())); }
  // An INTEGER or ENUMERATED content of at most 8 bytes, two's complement.
  static std::optional<int64_t> Integer(std::string_view content);

 private:
  std::string_view data_;
  size_t at_ = 0;
};

}  // namespace rz::ldap
