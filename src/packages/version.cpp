// Package version strings: the grammar is matched by hand, so no regular-expression engine sits
// between a version text and its parts.
#include "packages/version.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "common/text/version_compare.h"

namespace rz::packages {
namespace {

// A part's text as a signed 32-bit number; anything that does not convert is an absent part.
int32_t PartValue(std::string_view text) {
  // from_chars also fails on overflow: "99999999999" matches the grammar but yields -1, an absent
  // part. A build text such as "rc.1" stops before its end and is also -1.
  int32_t value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

size_t SkipDigits(std::string_view s, size_t pos) {
  while (pos < s.size() && IsAsciiDigit(s[pos])) ++pos;
  return pos;
}

// ^N(.N)?(.N)?(.N)?(-B(.B)*)?$ with N digits and B letters or digits; fills `parts` on a match.
bool MatchVersion(std::string_view s, std::array<int32_t, 5>& parts) {
  // Every part starts absent, so a version with fewer members keeps -1 in the rest.
  parts.fill(-1);
  size_t pos = 0;
  for (int index = 0; index < 4; ++index) {
    if (index > 0) {
      if (pos >= s.size() || s[pos] != '.') break;
      // A '.' must be followed by a digit, so "1." and "1.2." are refused. A fifth numeric member,
      // as in "1.2.3.4.5", leaves ".5" unread and is refused at the '-' check.
      if (pos + 1 >= s.size() || !IsAsciiDigit(s[pos + 1])) return false;
      ++pos;
    }
    size_t end = SkipDigits(s, pos);
    if (end == pos) return false;
    parts[index] = PartValue(s.substr(pos, end - pos));
    pos = end;
  }
  if (pos == s.size()) return true;
  if (s[pos] != '-') return false;
  // `start` marks the text after '-'. For "1.0-7" the build is 7. For "1.0-rc.1" the suffix is
  // valid but is not one number, so the build stays -1.
  size_t start = ++pos;
  // One or more dot-separated runs of letters and digits.
  for (;;) {
    size_t runStart = pos;
    while (pos < s.size() && IsAsciiAlnum(s[pos])) ++pos;
    // An empty run refuses "1.0-", "1.0-a..b" and a trailing dot such as "1.0-a.".
    if (pos == runStart) return false;
    if (pos == s.size()) break;
    if (s[pos] != '.') return false;
    ++pos;
  }
  parts[4] = PartValue(s.substr(start));
  return true;
}

}  // namespace

// `version` is assigned only after a full match, so it is left unchanged when the text is refused.
Version& ParseVersion(Version& version, std::string_view s) {
  std::array<int32_t, 5> parts;
  if (!MatchVersion(s, parts)) throw EPelkException(std::string(s) + " is not a valid version string");
  version.parts = parts;
  return version;
}

Version ParseVersion(std::string_view s) {
  Version version;
  return ParseVersion(version, s);
}

// Absent and excluded parts are skipped with no placeholder. {1,2,-1,-1,5} prints "1.2-5", and
// {1,2,3,-1,-1} with Major excluded prints "2.3".
std::string VersionToString(const Version& version, const VersionParts& excluded) {
  std::string result;
  for (int index = 0; index < 4; ++index) {
    int32_t value = version.parts[index];
    if (value < 0 || VersionPartInList(static_cast<VersionPart>(index), excluded)) continue;
    if (!result.empty()) result += '.';
    result += std::to_string(value);
  }
  if (!VersionPartInList(VersionPart::Build, excluded) && version.parts[4] >= 0) {
    result += '-';
    result += std::to_string(version.parts[4]);
  }
  return result;
}

int32_t GetVersionPart(const Version& version, VersionPart part) {
  // Indexing relies on the enumerators Major..Build being 0..4. Unknown reads as absent.
  return part == VersionPart::Unknown ? -1 : version.parts[static_cast<size_t>(part)];
}

Version& SetVersionPart(Version& version, VersionPart part, int32_t value) {
  if (part != VersionPart::Unknown) version.parts[static_cast<size_t>(part)] = value;
  return version;
}

bool VersionPartInList(VersionPart part, const VersionParts& list) {
  for (VersionPart item : list)
    if (item == part) return true;
  return false;
}

namespace {

// A part at the largest 32-bit value has no next value: refused, the version left as it was.
void IncrementPart(Version& version, int32_t& value) {
  // The check comes before the increment, so the signed value can never overflow and the version
  // stays unchanged on refusal.
  if (value == std::numeric_limits<int32_t>::max())
    throw EPelkException("Cannot increment version " + VersionToString(version) + ": a part is already at its largest value");
  ++value;
}

}  // namespace

Version& IncrementVersionPart(Version& version, VersionPart part) {
  if (part == VersionPart::Unknown) {
    // Unknown picks the highest-indexed present part, the build first. {1,2,-1,-1,7} becomes build
    // 8, and {1,2,-1,-1,-1} becomes minor 3.
    for (int index = 4; index >= 0; --index) {
      if (version.parts[index] >= 0) {
        IncrementPart(version, version.parts[index]);
        return version;
      }
    }
    // This is reached only when all five parts are absent.
    throw EPelkException("Can't increment build of version " + VersionToString(version));
  }
  int32_t& value = version.parts[static_cast<size_t>(part)];
  if (value < 0) throw EPelkException("Cannot incrementing a missing version part");
  IncrementPart(version, value);
  return version;
}

int CompareVersionParts(const std::vector<std::string>& a, const std::vector<std::string>& b, int count,
                        std::string_view filler) {
  // A positive count caps the members compared, and the loop also stops once both lists are
  // exhausted. For a={"1","2"}, b={"1"}, count 0 and filler "0", the second step compares "2" with
  // "0".
  size_t limit = count > 0 ? static_cast<size_t>(count) : std::max(a.size(), b.size());
  for (size_t index = 0; index < limit && (index < a.size() || index < b.size()); ++index) {
    std::string_view left = index < a.size() ? std::string_view(a[index]) : filler;
    std::string_view right = index < b.size() ? std::string_view(b[index]) : filler;
    int result = CompareVersionMember(left, right);
    if (result != 0) return result;
  }
  return 0;
}

bool VersionConditionMatches(const VersionCondition& condition, std::string_view packageName,
                             std::string_view version) {
  if (packageName != condition.packageName) return false;
  // An empty operator, or any text not listed below, falls through to false, so such a condition
  // matches no version.
  int c = CompareVersion(version, condition.version, condition.membersCount, condition.compareBuild);
  const std::string& op = condition.op;
  if (op == "=") return c == 0;
  if (op == ">=") return c >= 0;
  if (op == "<=") return c <= 0;
  if (op == ">") return c > 0;
  if (op == "<") return c < 0;
  return false;
}

}  // namespace rz::packages
