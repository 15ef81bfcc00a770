// Random bytes drawn through RAND_bytes, which takes at most INT_MAX bytes a call.
#include "crypto/random_bytes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "common/exceptions.h"
#include "crypto/ossl.h"

namespace rz::crypto {

// RAND_bytes takes an int count, so a larger request is drawn in slices of at most INT_MAX:
// 5,000,000,000 bytes take calls of 2147483647, 2147483647 and 705032706. A size of 0 makes no
// call. On failure the slices already drawn stay in the buffer.
void FillRandomBytes(void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    if (ossl::Held(RAND_bytes, at, chunk) != 1) {
      const std::string reason = ossl::TakeErrorText();
      throw EPelkException("Unable to draw random bytes" + (reason.empty() ? std::string() : ": " + reason));
    }
    at += chunk;
    size -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  FillRandomBytes(bytes.data(), size);
  return bytes;
}

std::string RandomUuid(GuidStyle style) {
  GuidBytes uuid;
  FillRandomBytes(uuid.data(), uuid.size());
  // Only the top nibble is replaced: a drawn 0xAB becomes 0x4B.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: a drawn 0xFF becomes 0xBF, so this byte's first hex digit is one
  // of 8, 9, a or b.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return GuidToText(uuid, style, GuidFields::BigEndian);
}

}  // namespace rz::crypto
