// Entry names of zip archives: whatever the bytes, a name the checker accepts stays below the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/zip/zip_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> safe = rz::SafeZipEntryName(name);
  if (!safe) return 0;
  std::string_view path = *safe;
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) std::abort();
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || part == "." || (part.empty() && slash != std::string_view::npos && slash + 1 != path.size()))
      std::abort();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A safe name is its own safe form.
  if (rz::SafeZipEntryName(path) != safe) std::abort();
  return 0;
}
