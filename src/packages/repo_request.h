// Package requests and the rules deciding whether an index entry matches one, for entries held
// as objects and as documents (the two forms differ on purpose in a few rules).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "packages/version.h"

namespace rz::packages {

// One target-system condition: a system or family name and optional dotted bounds.
struct OsCondition {
  std::string name{};
  std::vector<std::string> minParts{};
  bool minInclusive = true;
  std::vector<std::string> maxParts{};
  bool maxInclusive = true;
  bool operator==(const OsCondition&) const = default;
};
using OsConditions = std::vector<OsCondition>;

struct PackageRequest {
  std::string packageUuid;
  std::string package;
  std::string version;
  std::vector<std::string> sections;
  // The systems of the requesting machine: a name and its version in minParts.
  OsConditions osConditions;
  std::vector<std::string> architectures;
  std::vector<std::string> locales;
  std::vector<std::string> maturities;
  // A further request every match must also satisfy.
  std::shared_ptr<PackageRequest> next;
  // The package name also matches an entry name whose prefix (up to its first "-") is removed.
  bool ignorePrefix = false;
  VersionCondition versionCondition;
};

bool EntryMatchesRequest(const PackageRequest& request, const SuperObjectPtr& entry);
bool EntryMatchesRequestDoc(const PackageRequest& request, const JsonDoc& entry);

bool PackageNameMatches(const PackageRequest& request, std::string_view name);
// The architecture and locale rule of the object form; `value` may be null.
bool ValueInList(const SuperObjectPtr& value, const std::vector<std::string>& list);
bool TargetOsMatches(const PackageRequest& request, const std::vector<std::string>& targetOs,
                     std::string_view minOsVersion, std::string_view maxOsVersion);
bool OsConditionMatches(const OsCondition& condition, std::string_view osName,
                        const std::vector<std::string>& osVersionParts);

void ClearOsCondition(OsCondition& condition);
// One condition text such as "debian(>=10.2 <12)"; raises EPelkException
// "Badly formed OS condition string: <text>" for an unclosed parenthesis.
void ParseOsCondition(OsCondition& condition, std::string_view text);
// Appends one condition per text, without duplicates; a condition without bounds gets
// `defaultParts` as both (an exact version) when those are given.
void ParseOsConditions(OsConditions& list, const std::vector<std::string>& texts,
                       const std::vector<std::string>& defaultParts = {});
std::string StripPackagePrefix(std::string_view name, std::string_view prefix = {});

}  // namespace rz::packages
