// Package version strings (1.2.3.4-5): parsing, printing, part edits and dotted-part comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz::packages {

enum class VersionPart : uint8_t { Major, Minor, Patch, Subpatch, Build, Unknown };
using VersionParts = std::vector<VersionPart>;

// Five parts; -1 marks a part as absent.
struct Version {
  std::array<int32_t, 5> parts{-1, -1, -1, -1, -1};
  bool operator==(const Version&) const = default;
};

// Raises EPelkException "<s> is not a valid version string" when `s` is not one.
Version& ParseVersion(Version& version, std::string_view s);
Version ParseVersion(std::string_view s);
std::string VersionToString(const Version& version, const VersionParts& excluded = {});

int32_t GetVersionPart(const Version& version, VersionPart part);
Version& SetVersionPart(Version& version, VersionPart part, int32_t value);
inline int32_t GetVersionBuild(const Version& version) { return GetVersionPart(version, VersionPart::Build); }
inline Version& SetVersionBuild(Version& version, int32_t value) {
  return SetVersionPart(version, VersionPart::Build, value);
}
bool VersionPartInList(VersionPart part, const VersionParts& list);

// Adds one to `part`; VersionPart::Unknown means the last part present. The other parts keep
// their values. Raises when the part is absent, leaving the version unchanged.
Version& IncrementVersionPart(Version& version, VersionPart part);

// Compares two dotted part lists member by member (numerically when both read as integers,
// else byte-wise); a missing member counts as `filler`. Count <= 0 compares them all.
int CompareVersionParts(const std::vector<std::string>& a, const std::vector<std::string>& b, int count,
                        std::string_view filler);

// A package version condition: a package name, an operator ("=", ">=", "<=", ">", "<"; empty
// for none) and the version compared with (on `membersCount` dotted members, 0 for all).
struct VersionCondition {
  std::string packageName;
  std::string op;
  std::string version;
  int32_t membersCount = 0;
  bool compareBuild = false;
};

// True when `packageName` is the condition's and its version satisfies the operator; any other
// operator text matches nothing.
bool VersionConditionMatches(const VersionCondition& condition, std::string_view packageName,
                             std::string_view version);

}  // namespace rz::packages
