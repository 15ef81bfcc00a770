// Feeds arbitrary text to the LDAP text parsers (search filters, distinguished names, escapes):
// every input must compile or raise the client's own exception, with bounded depth and work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"
#include "ldap/protocol/ldap_filter.h"
#include "ldap/protocol/ldap_filter_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)rz::ldap::CompileLdapFilter(text);
  } catch (const rz::ldap::ELdap&) {
  }
  // An escaped value always compiles to one equality assertion.
  (void)rz::ldap::CompileLdapFilter("(cn=" + rz::ldap::LdapEscapeFilterValue(text) + ")");
  rz::ldap::NameValueDNs pairs;
  (void)rz::ldap::ParseDN(text, pairs, true);
  (void)rz::ldap::NormalizeDN(text);
  (void)rz::ldap::DNToCN(text, true);
  (void)rz::ldap::LdapUnescape(text);
  return 0;
}
