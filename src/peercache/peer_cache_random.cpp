// Random identifiers drawn from the cryptographic generator.
#include "peercache/peer_cache_random.h"

#include "common/text/encoding.h"
#include "crypto/random_bytes.h"

namespace rz::peercache {

uint64_t RandomId() {
  uint64_t value = 0;
  crypto::FillRandomBytes(&value, sizeof value);
  return value | 1;  // never 0, which stands for "no node"
}

std::string RandomToken() { return HexLower(crypto::RandomBytes(32)); }

}  // namespace rz::peercache
