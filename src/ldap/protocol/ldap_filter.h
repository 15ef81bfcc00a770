// Textual search filters (RFC 4515) compiled to the BER Filter, and the SearchRequest around one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz::ldap {

enum class LdapSearchScope : uint8_t { BaseObject, SingleLevel, WholeSubtree };
enum class LdapSearchAliases : uint8_t { NeverDeref, InSearching, FindingBaseObj, Always };

// One BER Filter element; empty for a blank text; ELdap "Invalid Expression: %" otherwise.
// Values are sent whole, however long.
std::string CompileLdapFilter(std::string_view filter);

// The SearchRequest protocol element ([APPLICATION 3]); an empty filter means "(objectClass=*)".
std::string BuildSearchRequest(std::string_view baseDN, bool typesOnly, std::string_view filter,
                               const std::vector<std::string>& attributes, LdapSearchScope scope,
                               LdapSearchAliases aliases, int32_t sizeLimit, int32_t timeLimit);

}  // namespace rz::ldap
