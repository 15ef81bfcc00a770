// Small text helpers shared by the package units.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// Without the characters below 33 (blanks, line ends, controls) at both ends.
std::string TrimControlChars(std::string_view text);
// The absolute, normalised form of a path (not resolving links).
std::string AbsolutePath(const std::string& path);

}  // namespace rz
