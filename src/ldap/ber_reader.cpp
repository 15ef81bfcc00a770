// Reading definite-length BER elements from received bytes.
#include "ldap/ber_reader.h"

namespace rz::ldap {

// Both checks are made before anything moves. A `PeekTag` at the end gives nothing, which never
// equals `tag`. The tag and the first length byte must both still be there.
std::optional<std::string_view> BerReader::Read(uint8_t tag) {
  if (PeekTag() != tag || data_.size() - at_ < 2) return std::nullopt;
  size_t at = at_ + 1;
  size_t length = static_cast<uint8_t>(data_[at++]);
  if (length & 0x80) {
    const size_t bytes = length & 0x7F;
    // In the long form, the low seven bits count the big-endian length bytes that follow, so 0x82
    // 0x01 0x00 gives 256. A count of 0 is the indefinite form and is refused, as is a count above
    // 4.
    if (bytes == 0 || bytes > 4 || data_.size() - at < bytes) return std::nullopt;  // no indefinite form
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<uint8_t>(data_[at++]);
  }
  if (data_.size() - at < length) return std::nullopt;
  at_ = at + length;
  return data_.substr(at, length);
}

std::optional<int64_t> BerReader::Integer(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  // The first byte is sign-extended and each later byte is shifted in through uint64_t, which
  // avoids signed overflow. For FF 00 the value is -1, then -256.
  int64_t value = static_cast<int8_t>(content[0]);
  for (size_t i = 1; i < content.size(); ++i)
    value = static_cast<int64_t>(static_cast<uint64_t>(value) << 8 | static_cast<uint8_t>(content[i]));
  return value;
}

}  // namespace rz::ldap
