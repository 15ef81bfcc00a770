// Definite-length BER elements.
#include "ldap/ber/ber_writer.h"

namespace rz::ldap {

// A length under 0x80 takes one byte. A longer length is written as 0x80 plus its byte count, then
// the length in big-endian order: 300 becomes 82 01 2C.
void AppendBerHeader(std::string& out, uint8_t tag, size_t length) {
  out.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    int bytes = 0;
    for (size_t rest = length; rest; rest >>= 8) ++bytes;
    out.push_back(static_cast<char>(0x80 | bytes));
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
}

void AppendBer(std::string& out, uint8_t tag, std::string_view content) {
  AppendBerHeader(out, tag, content.size());
  out.append(content);
}

std::string BerElement(uint8_t tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 6);
  AppendBer(out, tag, content);
  return out;
}

// For example, 128 keeps its 00 byte (00 80) so that it does not read back as negative, and -1
// shrinks to FF.
std::string BerInteger(uint8_t tag, int64_t value) {
  // Drop leading bytes that only repeat the sign of the byte after them.
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> ((7 - i) * 8));
  int first = 0;
  while (first < 7 && ((bytes[first] == 0 && (bytes[first + 1] & 0x80) == 0) ||
                       (bytes[first] == static_cast<char>(0xFF) && (bytes[first + 1] & 0x80) != 0)))
    ++first;
  return BerElement(tag, std::string_view(bytes + first, 8 - first));
}

// BOOLEAN content is one byte. The explicit length is needed because a bare "\0" literal would
// give empty content.
std::string BerBoolean(bool value) { return BerElement(ber::kBoolean, value ? "\xFF" : std::string_view("\0", 1)); }

}  // namespace rz::ldap
