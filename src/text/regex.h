// Regular expressions over UTF-8 or byte text (PCRE2), compiled once (to machine code where it can
// be) and matched under match and memory limits and a bound in time on each call, over all its
// start positions, so that a hostile pattern or text ends with an error instead of holding the
// caller, while ordinary patterns run over subjects of megabytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace rz::text {

// A pattern that does not compile, or a match that failed (limits exceeded, bad text).
class ERegexError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// One match: group 0 is the whole match; a group that took no part in it is empty (nullopt).
struct RegexMatch {
  std::vector<std::optional<std::string_view>> groups;
  size_t start = 0;  // byte offsets of the whole match in the subject
  size_t end = 0;
};

class Regex {
 public:
  enum Flags : uint32_t {
    kDefault = 0,
    kCaseless = 1u << 0,
    kUtf = 1u << 1,  // pattern and subject are UTF-8 and "." matches a whole character
  };

  // Always: "." matches line breaks too, "^" and "$" only at the start and the very end of the
  // text (no multi-line mode, no "$" before a final line break), greedy quantifiers.
  explicit Regex(std::string_view pattern, uint32_t flags = kDefault);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The number of capturing groups of the pattern.
  size_t GroupCount() const;

  // Whether the pattern matches anywhere in `subject`, without collecting the groups. A caller
  // that has already found `subject` to be valid UTF-8 says so, and it is not checked again.
  bool Matches(std::string_view subject, bool checkedUtf8 = false) const;
  // The first match at or after byte offset `from`.
  std::optional<RegexMatch> Find(std::string_view subject, size_t from = 0) const;
  // Every non-overlapping match, left to right; an empty match advances by one character. The
  // bound in time is the whole call's, not each search's.
  std::vector<RegexMatch> FindAll(std::string_view subject) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace rz::text
