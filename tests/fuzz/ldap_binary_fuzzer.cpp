// Feeds arbitrary bytes to the binary readers (SIDs, GUIDs, security descriptors, a raw search
// entry): every input must give a result, never a read past its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/discovery/search_entry.h"
#include "ldap/readable/readable_values.h"
#include "ldap/readable/security_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::string domain(
      "\x01\x04\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
      "\x03\x00\x00\x00",
      24);
  const rz::ldap::GuidNamer namer = [](std::string_view guid) -> std::optional<std::string> {
    if (guid[0] == 'x') return "named";
    return std::nullopt;
  };
  (void)rz::ldap::SecurityDescriptorToSddl(bytes, domain, namer);
  // The same bytes as a domain SID for the aliases.
  (void)rz::ldap::SecurityDescriptorToSddl(domain, bytes);
  for (int storage = rz::ldap::atsAny; storage <= rz::ldap::atsUnicodePwd; ++storage)
    (void)rz::ldap::AttributeValueMakeReadable(bytes, static_cast<rz::ldap::LdapAttributeTypeStorage>(storage));
  std::vector<std::string> values(2);
  (void)rz::ldap::ExtractSearchEntryAttribute(bytes, 777, {"NetLogon", "dnsHostName"}, values);
  return 0;
}
