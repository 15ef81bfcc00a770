// Feeds arbitrary bytes to the readers of documents that reach the agent from outside: the claims
// of a JSON Web Token and the description of a JSON configuration found in an executable. The
// first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/json_config.h"
#include "server/oidc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string description = rz::server::GetExeConfigDescriptions(std::string(text));
    if (description.empty()) __builtin_trap();  // every input gets a description or the error line
  } else if (std::optional<rz::JsonDoc> claims = rz::server::JwtUnsafeParse(text)) {
    if (!claims->IsObject()) __builtin_trap();
  }
  return 0;
}
