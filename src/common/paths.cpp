// Path joining and normalising, and the existence tests that the start-up rules rely on.
#include "common/paths.h"

#include <sys/stat.h>

#include <filesystem>

namespace rz {

std::string MakePath(std::initializer_list<std::string_view> parts, bool trailingSep, char sep) {
  std::string result;
  for (std::string_view part : parts) {
    // A separator goes in only between non-empty sides that both lack one: {"a/", "b"} gives
    // "a/b", and {"a", "", "b"} gives "a/b" because an empty part adds nothing.
    if (!part.empty() && part.front() != sep && !result.empty() && result.back() != sep) result += sep;
    result += part;
  }
  if (trailingSep) {
    // An empty result with `trailingSep` becomes the separator alone.
    if (result.empty() || result.back() != sep) result += sep;
  } else if (!result.empty() && result.back() == sep) {
    // Only one trailing separator is dropped.
    result.pop_back();
  }
  return result;
}

std::string MakeUrlPath(std::initializer_list<std::string_view> parts, bool trailingSep) {
  return MakePath(parts, trailingSep, '/');
}

std::string AbsolutePath(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::string ExtractFileDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // A file directly under the root keeps "/" as its folder rather than an empty string.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole name comes back.
std::string_view ExtractFileName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  // stat follows links; an empty path or a failed stat gives false.
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace rz
