// Feeds arbitrary bytes to the NetLogon decoders, as a whole answer datagram and as the value
// alone: every input must end with a result, never loop or read past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/discovery/cldap_netlogon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rz::ldap::CldapDomainInfo info;
  (void)rz::ldap::DecodeNetlogonValue(bytes, info);
  (void)rz::ldap::DecodeCldapNetlogonAnswer(bytes, 1, info);
  (void)rz::ldap::IsCldapHostPingAnswer(bytes, 777);
  return 0;
}
