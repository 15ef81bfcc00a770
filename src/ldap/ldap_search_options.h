// The options of the next search, as the client's users set them.
#pragma once

#include <cstdint>
#include <string>

namespace rz::ldap {

struct LdapSearchOptions {
  uint8_t scope = 2;    // whole subtree (LdapSearchScope)
  uint8_t aliases = 3;  // always dereference (LdapSearchAliases)
  int32_t sizeLimit = 0;
  int32_t timeLimit = 0;  // seconds
  int32_t pageSize = 0;   // 0: no paging
  std::string cookie;     // of the last paged search; empty when there is no further page
  uint8_t sdFlags = 0;    // security-descriptor flags, one bit per flag (owner 1, group 2, DACL 4, SACL 8)
};

}  // namespace rz::ldap
