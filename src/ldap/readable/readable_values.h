// Raw attribute values made readable: SIDs, GUIDs, file times, generalized times, and bytes that
// are no text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ldap/attribute_types.h"

namespace rz::ldap {

// Names a schema GUID ("16 raw bytes") or gives nothing; used by the security-descriptor text.
using GuidNamer = std::function<std::optional<std::string>(std::string_view guid)>;

// A Windows file time as text: "Never expires" for 0x7FFFFFFFFFFFFFFF and above (unsigned),
// else "YYYY-MM-DDThh:mm:ss" UTC, the date alone at midnight; nothing for 0 or a non-number.
std::optional<std::string> FileTimeToText(std::string_view decimal);
// An LDAP generalized time ("YYYYMMDDhhmmss.0Z") in the same form as file times.
std::optional<std::string> GeneralizedTimeToText(std::string_view value);
// Valid UTF-8 without a zero byte before the last is kept; anything else becomes lower-case hex.
std::string TextOrHex(std::string_view value);
// Domain SIDs: revision 1, authority 5, four or five sub-authorities, the first 21.
bool IsDomainSid(std::string_view sid);

// The readable text of one raw value of the given storage kind. `domainSid` and `namer` serve
// security descriptors only and may be empty.
std::string AttributeValueMakeReadable(std::string_view value, LdapAttributeTypeStorage storage,
                                       std::string_view domainSid = {}, const GuidNamer& namer = {});

}  // namespace rz::ldap
