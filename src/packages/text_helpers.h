// Small text helpers shared by the package units.
#pragma once

#include <string>
#include <string_view>

namespace rz::packages {

// The absolute, normalised form of a path (not resolving links).
std::string AbsolutePath(const std::string& path);

}  // namespace rz::packages
