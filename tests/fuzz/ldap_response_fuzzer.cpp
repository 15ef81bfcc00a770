// Feeds arbitrary bytes to the readers of search and extended answers: every input must give a
// result, never a read past its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ldap_responses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rz::ldap::LdapResultList results;
  if (rz::ldap::DecodeSearchEntry(bytes, results)) {
    const rz::ldap::LdapAttributeList& attributes = results.Item(0).Attributes();
    for (int i = 0; i < attributes.Count(); ++i) (void)attributes.Item(i).GetAllReadable();
  }
  std::vector<std::string> referrals;
  rz::ldap::DecodeSearchReference(bytes, referrals);
  (void)rz::ldap::PagedResultsCookie(bytes);
  (void)rz::ldap::DecodeExtendedResponse(bytes);
  return 0;
}
