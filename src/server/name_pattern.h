// Package-name patterns of access rights: "*" any run of characters (also none), "?" exactly one.
#pragma once

#include <string_view>

namespace rz::server {

// Case-sensitive. "**" counts as "*"; an empty pattern matches nothing; "*" matches every name.
bool MatchesNamePattern(std::string_view pattern, std::string_view name);

}  // namespace rz::server
