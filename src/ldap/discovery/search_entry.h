// Reading named attribute values out of one raw SearchResultEntry message, as a connectionless
// answer brings it in one datagram.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz::ldap {

// Stores the first value of each attribute named in `names` (ASCII case-insensitive) at the same
// position of `values`; true when at least one was found. Never raises: reading stops at the
// first element that does not fit.
bool ExtractSearchEntryAttribute(std::string_view answer, int32_t messageId, const std::vector<std::string>& names,
                                 std::vector<std::string>& values);

}  // namespace rz::ldap
