// A compiled PCRE2 expression with bounded matching, for the index search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

class BoundedRegex {
 public:
  // Nothing when the pattern does not compile (the caller decides what that means).
  static std::optional<BoundedRegex> Compile(std::string_view pattern, bool caseless);
  // True when the expression matches anywhere in `text`. A match that exceeds the match or
  // depth limit (a pattern that backtracks without end) counts as no match.
  bool Search(std::string_view text) const;

 private:
  struct Compiled;
  explicit BoundedRegex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace rz
