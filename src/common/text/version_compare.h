// The one comparison of dotted version texts.
#pragma once

#include <string_view>

namespace rz {

// One member of a dotted version against another: by value when both read as 64-bit decimal
// integers, otherwise as bytes (unsigned, a prefix first). Negative, 0 or positive.
int CompareVersionMember(std::string_view a, std::string_view b);

// Dotted versions with an optional "-build": negative, 0 or positive as v1 is lower, equal, higher.
int CompareVersion(std::string_view v1, std::string_view v2, int membersCount = 0, bool compareBuild = false);

}  // namespace rz
