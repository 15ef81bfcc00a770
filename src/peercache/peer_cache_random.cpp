// Random identifiers drawn from OpenSSL's generator.
#include "peercache/peer_cache_random.h"

#include <openssl/rand.h>

#include "common/exceptions.h"
#include "common/encoding.h"

namespace rz::peercache {

uint64_t RandomId() {
  uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) throw EPelkException("No random bytes");
  return value | 1;  // never 0, which stands for "no node"
}

std::string RandomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw EPelkException("No random bytes");
  return HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace rz::peercache
