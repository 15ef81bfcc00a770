// Small text helpers shared by the package units.
#include "packages/text_helpers.h"

#include <filesystem>

namespace rz::packages {

std::string AbsolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace rz::packages
