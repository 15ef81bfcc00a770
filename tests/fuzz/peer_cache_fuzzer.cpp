// What neighbours on the network send the peer cache: datagrams (given a valid MAC, so that the
// parser behind the check is reached), request heads and ranges.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peercache/peer_cache_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const rz::peercache::PeerKey key("fuzz");
  // The input as a message body signed with the key, so that the parser behind the check runs.
  unsigned char mac[32];
  unsigned int macSize = 0;
  HMAC(EVP_sha256(), "fuzz", 4, data, size, mac, &macSize);
  key.Decode(std::string(input) + std::string(reinterpret_cast<const char*>(mac), macSize));
  key.Decode(input);
  rz::peercache::ParseRequestHead(input);
  rz::peercache::RangeStart(input);
  key.CheckBearer(std::string(64, 'a'), input, 1'700'000'000);
  return 0;
}
