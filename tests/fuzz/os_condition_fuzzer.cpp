// Target-system condition texts as index entries carry them: any text either reads into a
// condition or is refused with the package error, and a condition read is usable for matching.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "packages/repo_request.h"

namespace {

std::vector<std::string> SplitOnCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rz::packages::OsCondition condition;
  try {
    rz::packages::ParseOsCondition(condition, text);
  } catch (const rz::EPelkException&) {
    return 0;
  }
  // A system named and versioned as the condition's own lower bound is within an inclusive
  // lower bound and no upper bound.
  if (condition.minInclusive && condition.maxParts.empty() &&
      !rz::packages::OsConditionMatches(condition, condition.name, condition.minParts))
    std::abort();
  rz::packages::PackageRequest request;
  request.osConditions.push_back(condition);
  try {
    std::vector<std::string> list = SplitOnCommas(text);
    rz::packages::TargetOsMatches(request, list, "10.1", "");
    rz::packages::OsConditions conditions;
    rz::packages::ParseOsConditions(conditions, list, {"6", "1"});
  } catch (const rz::EPelkException&) {
  }
  return 0;
}
