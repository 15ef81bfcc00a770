// Matching package names against access-right patterns.
#include "server/name_pattern.h"

namespace rz::server {

bool MatchesNamePattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return false;
  // Greedy with one point of return: the last "*" seen takes one more character on a mismatch.
  // Linear in practice, and never worse than pattern length times name length.
  size_t p = 0, n = 0;
  size_t starAt = std::string_view::npos, resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace rz::server
