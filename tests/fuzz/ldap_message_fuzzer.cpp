// Feeds arbitrary bytes to the LDAP message decoder as a stream of received messages, and to the
// readers of what a message carries: every input must give a result or a local failure, never a
// read past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/ldap_settings.h"
#include "ldap/protocol/ldap_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rz::ldap::LdapResultState state;
  // One message after the other, as they arrive in one read; the first byte picks the id expected.
  const int32_t expected = size ? data[0] & 0x0F : 1;
  size_t position = size ? 1 : 0;
  while (position < size) {
    const size_t before = position;
    const std::string_view payload = rz::ldap::DecodeLdapResponse(bytes, position, expected, state);
    (void)rz::ldap::ServerSaslCredentials(payload);
    if (position <= before) break;  // nothing more can be read as a message
  }
  rz::ldap::LdapClientSettings settings;
  settings.SetTargetUri(bytes);
  (void)settings.TargetUri();
  return 0;
}
