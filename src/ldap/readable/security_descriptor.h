// Binary self-relative security descriptors written as SDDL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ldap/readable/readable_values.h"

namespace rz::ldap {

// The SDDL text of a self-relative security descriptor, nothing when the bytes are not one. SIDs
// of `domainSid` (binary, may be empty) are written by their domain aliases ("DA", "DU", ...);
// object GUIDs are named by `namer` when it knows them, else written in lower-case hexadecimal.
std::optional<std::string> SecurityDescriptorToSddl(std::string_view descriptor, std::string_view domainSid = {},
                                                    const GuidNamer& namer = {});

// 16 raw GUID bytes as SDDL writes them: lower-case, without braces.
std::string SddlGuidText(std::string_view guid);

// The SDDL form of one SID: a well-known alias, a domain alias, or "S-1-...".
std::string SddlSid(std::string_view sid, std::string_view domainSid);

}  // namespace rz::ldap
