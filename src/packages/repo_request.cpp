// The selection rules, written once over an entry reader for each of the two entry forms.
#include "packages/repo_request.h"

#include <algorithm>

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "common/text/string_array.h"
#include "packages/repo_entry.h"

namespace rz::packages {
namespace {

// The members a "unix" condition accepts; macos and darwin are here but not in the linux family.
constexpr std::string_view kUnixFamily[] = {"ubuntu", "debian", "linuxmint", "raspbian", "rhel",
                                            "centos", "fedora", "macos",     "darwin",   "linux"};
constexpr std::string_view kLinuxFamily[] = {"ubuntu", "debian",       "linuxmint",  "raspbian",    "rhel",
                                             "centos", "fedora", "debian_based", "rhel_based", "redhat_based"};

template <size_t N>
bool InTable(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool SharesAny(const std::vector<std::string>& pieces, const std::vector<std::string>& list) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) { return Contains(list, piece); });
}

// An empty request list, or an entry maturity of "ALL", accepts anything. An empty maturity counts
// as PROD. A comma list passes if any piece is requested: "BETA,PROD" passes for {"PROD"}.
bool MaturityMatches(const std::vector<std::string>& maturities, const std::string& maturity) {
  if (maturities.empty() || maturity == "ALL" || Contains(maturities, maturity)) return true;
  if (maturity.empty() && Contains(maturities, "PROD")) return true;
  return SharesAny(SplitText(maturity, ','), maturities);
}

// The rules that differ between the two forms.
struct ObjectEntry : ObjectEntryReader {
  // Array items are read as strings, with null items as empty. Any other value is split on commas;
  // the doc form drops empty pieces.
  std::vector<std::string> TargetOs() const {
    SuperObjectPtr value = Value("target_os");
    if (value && value->IsArray()) {
      std::vector<std::string> out;
      for (const SuperObjectPtr& item : value->Items()) out.push_back(item ? item->AsString() : std::string());
      return out;
    }
    return SplitText(value ? value->AsString() : std::string(), ',');
  }
  // The object form goes through ValueInList, which splits text. So locale "fr,en" passes for a
  // request of "en" here, but not in the doc form, which compares the whole locale.
  bool ArchitectureMatches(const PackageRequest& request) const {
    return ValueInList(Value("architecture"), request.architectures);
  }
  bool LocaleMatches(const PackageRequest& request) const {
    return ValueInList(Value("locale"), request.locales);
  }
  // Unlike the doc form, a request whose first OS is "all" skips the check here. The doc form
  // still runs TargetOsMatches, which passes on an empty or "all" entry target_os.
  static bool SkipsTargetOs(const PackageRequest& request, const std::string& text) {
    return request.osConditions.empty() || request.osConditions.front().name == "all" || text.empty() || text == "all";
  }
};

struct DocEntry : DocEntryReader {
  std::vector<std::string> TargetOs() const {
    const Variant* value = Value("target_os");
    if (value && value->IsArray()) {
      std::vector<std::string> out;
      for (const Variant& item : value->Items()) out.push_back(item.ToText());
      return out;
    }
    if (value && value->IsDocument() && value->Doc().IsArray()) {
      std::vector<std::string> out;
      for (const Variant& item : value->Doc().Values()) out.push_back(item.ToText());
      return out;
    }
    return SplitText(Text("target_os"), ',', SplitEmpty::Drop);
  }
  bool ArchitectureMatches(const PackageRequest& request) const {
    std::string architecture = Text("architecture");
    return request.architectures.empty() || architecture.empty() || architecture == "all" ||
           SharesAny(SplitText(architecture, ','), request.architectures);
  }
  bool LocaleMatches(const PackageRequest& request) const {
    std::string locale = Text("locale");
    return request.locales.empty() || locale.empty() || locale == "all" || Contains(request.locales, locale);
  }
  static bool SkipsTargetOs(const PackageRequest& request, const std::string&) {
    return request.osConditions.empty();
  }
};

template <typename Entry>
bool Matches(const PackageRequest& request, const Entry& entry) {
  // Every request in the next chain must pass. Any failed test returns false at once.
  for (const PackageRequest* current = &request; current; current = current->next.get()) {
    const PackageRequest& r = *current;
    if (!r.packageUuid.empty() && entry.Text("package_uuid") != r.packageUuid) return false;
    std::string package = entry.Text("package");
    if (!PackageNameMatches(r, package)) return false;
    if (!r.version.empty() && entry.Text("version") != r.version) return false;
    // A version condition applies only when it has an operator.
    if (!r.versionCondition.op.empty() && !VersionConditionMatches(r.versionCondition, package, entry.Text("version")))
      return false;
    if (!r.sections.empty() && !Contains(r.sections, entry.Text("section"))) return false;
    if (!entry.ArchitectureMatches(r)) return false;
    if (!MaturityMatches(r.maturities, entry.Text("maturity"))) return false;
    if (!entry.LocaleMatches(r)) return false;
    if (!Entry::SkipsTargetOs(r, entry.Text("target_os")) &&
        !TargetOsMatches(r, entry.TargetOs(), entry.Text("min_os_version"), entry.Text("max_os_version")))
      return false;
  }
  return true;
}

}  // namespace

bool EntryMatchesRequest(const PackageRequest& request, const SuperObjectPtr& entry) {
  return Matches(request, ObjectEntry{{entry}});
}

bool EntryMatchesRequestDoc(const PackageRequest& request, const JsonDoc& entry) {
  return Matches(request, DocEntry{{entry}});
}

// An exact name passes; with ignorePrefix, so does the part after the first dash. "foo" passes for
// "x-foo" but not for "x-y-foo".
bool PackageNameMatches(const PackageRequest& request, std::string_view name) {
  if (request.package.empty() || request.package == name) return true;
  size_t dash = name.find('-');
  return request.ignorePrefix && dash != std::string_view::npos && name.substr(dash + 1) == request.package;
}

bool ValueInList(const SuperObjectPtr& value, const std::vector<std::string>& list) {
  // An empty request list, or one whose first item is "all" or empty, accepts everything.
  if (list.empty() || list.front() == "all" || list.front().empty()) return true;
  if (!value || value->DataType() == SuperType::Null) return true;
  // Array items are compared whole; a text value is split on commas first.
  if (value->IsArray()) {
    if (value->Length() == 0) return true;
    std::string first = value->Item(0) ? value->Item(0)->AsString() : std::string();
    if (first == "all" || first.empty()) return true;
    for (const SuperObjectPtr& item : value->Items())
      if (item && Contains(list, item->AsString())) return true;
    return false;
  }
  std::string text = value->AsString();
  return text.empty() || text == "all" || SharesAny(SplitText(text, ','), list);
}

bool TargetOsMatches(const PackageRequest& request, const std::vector<std::string>& targetOs,
                     std::string_view minOsVersion, std::string_view maxOsVersion) {
  if (targetOs.empty() || targetOs.front() == "all" || targetOs.front().empty()) return true;
  OsConditions conditions;
  ParseOsConditions(conditions, targetOs);
  for (OsCondition& condition : conditions) {
    if (!minOsVersion.empty() && condition.minParts.empty()) {
      condition.minParts = SplitText(minOsVersion, '.');
      condition.minInclusive = true;
    }
    if (!maxOsVersion.empty() && condition.maxParts.empty()) {
      condition.maxParts = SplitText(maxOsVersion, '.');
      condition.maxInclusive = true;
    }
    for (const OsCondition& system : request.osConditions)
      if (OsConditionMatches(condition, system.name, system.minParts)) return true;
  }
  return false;
}

bool OsConditionMatches(const OsCondition& condition, std::string_view osName,
                        const std::vector<std::string>& osVersionParts) {
  bool sameName = osName == condition.name;
  // A family named with a lower bound matches only a system of exactly that name.
  if (!sameName && !condition.minParts.empty()) return false;
  if (!sameName && !(condition.name == "unix" && InTable(kUnixFamily, osName)) &&
      !(condition.name == "linux" && InTable(kLinuxFamily, osName)))
    return false;
  // A system with no known version passes whatever the bounds.
  if (osVersionParts.empty()) return true;
  if (!condition.minParts.empty()) {
    // Up to four parts are compared, with missing parts taken as "0".
    int c = CompareVersionParts(osVersionParts, condition.minParts, 4, "0");
    if (!(c > 0 || (c == 0 && condition.minInclusive))) return false;
  }
  if (!condition.maxParts.empty()) {
    int c = CompareVersionParts(osVersionParts, condition.maxParts, 4, "0");
    if (!(c < 0 || (c == 0 && condition.maxInclusive))) return false;
  }
  return true;
}

void ClearOsCondition(OsCondition& condition) { condition = OsCondition{}; }

// Example: "windows(>=10.0 <11)" gives name windows, minParts {10,0} inclusive and maxParts {11}
// exclusive. '>' or '<' opens a bound, '=' makes it inclusive, and '.', ' ' and ')' each end a
// part.
void ParseOsCondition(OsCondition& condition, std::string_view text) {
  ClearOsCondition(condition);
  if (text.empty()) return;
  // Without "=", a bound stays exclusive.
  condition.minInclusive = condition.maxInclusive = false;
  enum class State { Start, Name, Inside, Lower, Upper, Closed } state = State::Start;
  size_t partStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (state == State::Start) state = State::Name;
    if (state == State::Name) {
      if (ch == '(') {
        condition.name = std::string(TrimAscii(text.substr(0, i), TrimSet::BlanksAndControls));
        state = State::Inside;
      }
      continue;
    }
    // Any text after ")" is ignored.
    if (state == State::Closed) continue;
    if (ch == ' ' || ch == ')' || ch == '.') {
      std::string part(text.substr(partStart, i - partStart));
      if (state == State::Lower) condition.minParts.push_back(part);
      if (state == State::Upper) condition.maxParts.push_back(part);
      if (ch == ')') state = State::Closed;
      else if (ch == ' ') state = State::Inside;
      partStart = i + 1;
      continue;
    }
    if (state == State::Inside && (ch == '<' || ch == '>')) {
      state = ch == '<' ? State::Upper : State::Lower;
      partStart = i + 1;
    } else if (ch == '=') {
      if (state == State::Lower) condition.minInclusive = true;
      if (state == State::Upper) condition.maxInclusive = true;
      partStart = i + 1;
    }
  }
  // With no "(", the whole trimmed text is the name and there are no bounds. An unclosed "("
  // throws.
  if (state == State::Name) condition.name = std::string(TrimAscii(text, TrimSet::BlanksAndControls));
  else if (state != State::Closed) throw EPelkException("Badly formed OS condition string: " + std::string(text));
}

void ParseOsConditions(OsConditions& list, const std::vector<std::string>& texts,
                       const std::vector<std::string>& defaultParts) {
  for (const std::string& text : texts) {
    OsCondition condition;
    ParseOsCondition(condition, text);
    // With default parts, a condition with no bounds is pinned to exactly that version, both ends
    // inclusive. A condition equal to one already listed is skipped.
    if (!defaultParts.empty() && condition.minParts.empty() && condition.maxParts.empty()) {
      condition.minParts = condition.maxParts = defaultParts;
      condition.minInclusive = condition.maxInclusive = true;
    }
    if (std::find(list.begin(), list.end(), condition) == list.end()) list.push_back(std::move(condition));
  }
}

// With a prefix, this strips "prefix-" only where the name starts with it. Without one, it strips
// through the first dash: "x-foo" gives "foo" and "-foo" gives "foo", while "foo" stays the same.
std::string StripPackagePrefix(std::string_view name, std::string_view prefix) {
  size_t dash = name.find('-');
  if (!prefix.empty() || dash == std::string_view::npos || dash == 0) {
    std::string lead = std::string(prefix) + "-";
    return std::string(name.substr(0, lead.size()) == lead ? name.substr(lead.size()) : name);
  }
  return std::string(name.substr(dash + 1));
}

}  // namespace rz::packages
