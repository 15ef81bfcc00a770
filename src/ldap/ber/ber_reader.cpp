// Reading definite-length BER elements from received bytes.
#include "ldap/ber/ber_reader.h"

#include "common/byte_order.h"

namespace rz::ldap {

std::optional<BerHeader> ParseBerHeader(std::string_view data, size_t at) {
  if (at >= data.size() || data.size() - at < 2) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(data[at++]);
  size_t length = static_cast<uint8_t>(data[at++]);
  if (length & 0x80) {
    const size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || data.size() - at < bytes) return std::nullopt;  // no indefinite form
    length = BigEndianValue(data.substr(at, bytes));
    at += bytes;
  }
  if (data.size() - at < length) return std::nullopt;
  return BerHeader{tag, at, length};
}

std::optional<BerHeader> BerReader::ReadAny() {
  const auto header = ParseBerHeader(data_, at_);
  if (header) at_ = header->End();
  return header;
}

std::optional<std::string_view> BerReader::Read(uint8_t tag) {
  if (PeekTag() != tag) return std::nullopt;
  const auto header = ReadAny();
  if (!header) return std::nullopt;
  return data_.substr(header->contentStart, header->length);
}

std::optional<int64_t> BerReader::Integer(std::string_view content) {
  if (content.empty() || content.size() > 8) return std::nullopt;
  // Two's complement of the content's width: the top bit of its first byte spreads as the sign.
  const unsigned unused = 64 - 8 * static_cast<unsigned>(content.size());
  return static_cast<int64_t>(BigEndianValue(content) << unused) >> unused;
}

}  // namespace rz::ldap
