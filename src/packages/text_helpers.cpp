// Small text helpers shared by the package units.
#include "packages/text_helpers.h"

#include <filesystem>

namespace rz {

std::string TrimControlChars(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) < 33) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) < 33) --last;
  return std::string(text.substr(first, last - first));
}

std::string AbsolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace rz
