// Reading definite-length BER elements from received bytes, every length checked against what
// is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rz::ldap {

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
  // An INTEGER or ENUMERATED content of at most 8 bytes, two's complement.
  static std::optional<int64_t> Integer(std::string_view content);

 private:
  std::string_view data_;
  size_t at_ = 0;
};

}  // namespace rz::ldap
