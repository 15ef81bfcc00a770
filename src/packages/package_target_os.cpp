// The target_os attribute: normalised before signing, parsed into OS names and version bounds.
#include <algorithm>
#include <optional>

#include "common/text/ascii.h"
#include "common/text/names.h"
#include "common/text/text_shape.h"
#include "packages/package.h"

namespace rz::packages {
namespace {

// The operators in the order they are tried: two-character ones first, so "<=" is never "<".
constexpr std::string_view kOperators[] = {"==", "<=", ">=", "<>", "!=", "<", ">", "="};

// Word characters are ASCII letters, digits and underscore; OS names also allow '-'.
bool IsWordChar(char c) { return IsAsciiAlnum(c) || c == '_'; }

// An item such as "(>=10)" has an empty name and is rejected here.
bool IsOsName(std::string_view name) {  // ^[\w-]+$ with ASCII word characters
  if (name.empty()) return false;
  for (char c : name)
    if (!IsWordChar(c) && c != '-') return false;
  return true;
}

// ^(op)[a-zA-Z0-9.]+$: the operator and the version, or nothing.
std::optional<TargetVersionCondition> ParseCondition(std::string_view part) {
  // The first operator that prefixes the part wins, so "<=10" gives "<=" and never "<", and "=="
  // is taken before "=".
  for (std::string_view op : kOperators) {
    if (part.substr(0, op.size()) != op) continue;
    std::string_view version = part.substr(op.size());
    // A bare operator such as ">=" fails, and so does an empty part, since it prefixes no
    // operator.
    if (version.empty()) return std::nullopt;
    for (char c : version)
      if (!IsAsciiAlnum(c) && c != '.')
        return std::nullopt;
    // For example, ">=10.0.19041" gives op ">=" and version "10.0.19041".
    return TargetVersionCondition{std::string(op), std::string(version)};
  }
  // Text with no operator, such as "10.0", is not a condition.
  return std::nullopt;
}

}  // namespace

void PelkPackage::UpdateTargetOsFromOsVersions(bool foldOsVersions) {
  SetTargetOs(LowerAscii(GetTargetOs()));
  std::string minOs = GetMinOsVersion(), maxOs = GetMaxOsVersion();
  if (foldOsVersions && (!minOs.empty() || !maxOs.empty())) {
    // With min "6.1" and max "10.0" this builds "(>=6.1 <=10.0)"; with only max it builds
    // "(<=10.0)".
    std::string condition = minOs.empty() ? std::string() : ">=" + minOs;
    if (!maxOs.empty()) condition += condition.empty() ? "<=" + maxOs : " <=" + maxOs;
    condition = "(" + condition + ")";
    std::vector<std::string> list = GetStrListAttribute("target_os");
    if (list.empty()) {
      SetTargetOs("windows" + condition);
    } else {
      bool hasWindows = std::find(list.begin(), list.end(), "windows") != list.end();
      // If a plain "windows" entry exists, every such entry is replaced by the conditioned one;
      // otherwise every "all" entry is dropped, so "linux,all" becomes "linux,windows(>=6.1)".
      std::erase(list, hasWindows ? std::string("windows") : std::string("all"));
      list.push_back("windows" + condition);
      SetTargetOs(JoinTexts(list, ","));
    }
  }
  // The list is read again after folding; an "all" among several entries collapses the attribute
  // to "all", e.g. "windows,all" folded to "all,windows(>=6.1)" ends as "all".
  std::vector<std::string> list = GetStrListAttribute("target_os");
  if (!GetStrAttribute("target_os").empty() && list.size() > 1 && std::find(list.begin(), list.end(), "all") != list.end())
    SetTargetOs("all");
  // Throws EPelkBadControl on the first invalid entry.
  CheckTargetOs(true);
  std::string filename = GetFilename();
  if (!filename.empty() && SanitizeFileName(filename) != filename)
    throw EPelkBadControl("filename " + filename + " is invalid for package " + AsPackageRequest());
}

std::vector<OsVersionConditions> PelkPackage::CheckTargetOs(bool raiseOnError) const {
  std::vector<OsVersionConditions> result;
  for (const std::string& item : GetStrListAttribute("target_os")) {
    // When not raising, fail returns and the item is handled as below.
    auto fail = [&] {
      if (raiseOnError)
        throw EPelkBadControl("Invalid target OS for " + AsPackageRequest() + " with target : " + item);
    };
    OsVersionConditions os;
    // Only the first '(' and the first ')' count; text after ')' is ignored.
    size_t open = item.find('('), close = item.find(')');
    if (open == std::string::npos || close == std::string::npos) {
      os.name = std::string(TrimAscii(item, TrimSet::BlanksAndControls));
    } else {
      // The name is not trimmed here, so "windows (>=10)" has the name "windows " and fails
      // IsOsName.
      os.name = item.substr(0, open);
      // An empty inner text, or ")" before "(", gives no part: the item has no conditions.
      std::string inner = close > open ? item.substr(open + 1, close - open - 1) : std::string();
      std::vector<TargetVersionCondition> conditions;
      bool allMatch = true;
      if (!inner.empty()) {
        size_t start = 0;
        // A trailing or doubled blank yields an empty part, which fails, so "(>=6.1 )" is
        // rejected.
        while (start <= inner.size()) {
          size_t blank = inner.find(' ', start);
          if (blank == std::string::npos) blank = inner.size();
          std::optional<TargetVersionCondition> condition = ParseCondition(inner.substr(start, blank - start));
          if (!condition) {
            allMatch = false;
            break;
          }
          condition->version = std::string(TrimAscii(condition->version, TrimSet::BlanksAndControls));
          conditions.push_back(std::move(*condition));
          // When the last part ends at the string end, start becomes size + 1 and the loop stops.
          start = blank + 1;
        }
      }
      // One bad part drops all conditions: without raising, "windows(>=6.1 x)" is kept as
      // "windows" with no conditions.
      if (allMatch)
        os.conditions = std::move(conditions);
      else
        fail();
    }
    // Without raising, an item with a bad name is left out of the result.
    if (!IsOsName(os.name)) {
      fail();
      continue;
    }
    result.push_back(std::move(os));
  }
  return result;
}

}  // namespace rz::packages
