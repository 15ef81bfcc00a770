// Entry comparisons, written once over the entry readers of both forms.
#include "packages/repo_order.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "common/text/version_compare.h"
#include "crypto/digest.h"
#include "packages/repo_entry.h"
#include "packages/repo_request.h"

namespace rz::packages {
namespace {

// Rank orders architectures by ArchitectureRank; Text compares their strings.
enum class ArchitectureRule { Rank, Text };

// This order sets the comparison priority. The constants below are positions in it and in
// EntrySortKey::texts.
constexpr const char* kSortKeys[] = {"package", "target_os", "min_os_version", "max_os_version",
                                     "architecture", "locale", "maturity"};
constexpr size_t kPackage = 0, kArchitecture = 4, kMaturity = 6;

template <typename Reader>
std::string SortText(const Reader& reader, std::string_view key) {
  std::string text = reader.Text(key);
  if (text.empty()) {
    if (key == "target_os" || key == "architecture" || key == "locale") return "all";
    if (key == "maturity") return "PROD";
  }
  return text;
}

// Folds string compares and rank differences, which can be any size, into -1, 0 or 1.
int Sign(int value) { return (value > 0) - (value < 0); }

template <typename Reader>
EntrySortKey SortKeyOf(const Reader& reader) {
  EntrySortKey key;
  for (size_t i = 0; i < std::size(kSortKeys); ++i) key.texts[i] = SortText(reader, kSortKeys[i]);
  key.architectureRank = ArchitectureRank(key.texts[kArchitecture]);
  key.version = reader.Text("version");
  return key;
}

int CompareKeys(const EntrySortKey& a, const EntrySortKey& b, bool ignorePackage, bool ignoreMaturity,
                ArchitectureRule rule) {
  for (size_t i = 0; i < std::size(kSortKeys); ++i) {
    if ((ignorePackage && i == kPackage) || (ignoreMaturity && i == kMaturity)) continue;
    // Example: x64 (rank 4) against arm (rank 1) gives 3, then 1. An unknown architecture has rank
    // -1 and sorts below armhf.
    int c = i == kArchitecture && rule == ArchitectureRule::Rank ? a.architectureRank - b.architectureRank
                                                                  : a.texts[i].compare(b.texts[i]);
    if (c != 0) return Sign(c);
  }
  return 0;
}

int CompareFull(const EntrySortKey& a, const EntrySortKey& b, bool ignorePackage, bool ignoreMaturity) {
  int c = CompareKeys(a, b, ignorePackage, ignoreMaturity, ArchitectureRule::Rank);
  // The version decides only when all compared keys tie.
  return c != 0 ? c : Sign(CompareVersion(a.version, b.version, -1, true));
}

template <typename Reader>
std::string FallbackUuid(const Reader& entry) {
  return "fb-" +
         crypto::Sha256Hex(entry.Text("package") + "-" + entry.Text("version") + "-" + entry.Text("architecture") +
                           "-" + entry.Text("locale") + "-" + entry.Text("maturity"));
}

}  // namespace

int ArchitectureRank(const std::string& architecture) {
  static const char* const kOrder[] = {"armhf", "arm", "x86", "arm64", "x64", "all"};
  // The rank is the position in kOrder, so "all" is highest at 5, and any other text gets -1.
  for (int i = 0; i < 6; ++i)
    if (architecture == kOrder[i]) return i;
  return -1;
}

EntrySortKey MakeSortKey(const SuperObjectPtr& entry) { return SortKeyOf(ObjectEntryReader{entry}); }
EntrySortKey MakeSortKeyDoc(const JsonDoc& entry) { return SortKeyOf(DocEntryReader{entry}); }

int CompareSortKeys(const EntrySortKey& a, const EntrySortKey& b) { return CompareFull(a, b, false, false); }

int CompareSortKeySlots(const EntrySortKey& a, const EntrySortKey& b, bool architectureByRank) {
  return CompareKeys(a, b, false, false, architectureByRank ? ArchitectureRule::Rank : ArchitectureRule::Text);
}

int CompareEntries(const SuperObjectPtr& a, const SuperObjectPtr& b, bool ignorePackage, bool ignoreMaturity) {
  // Returns -1 if either entry is null, even when both are.
  if (!a || !b) return -1;
  return CompareFull(MakeSortKey(a), MakeSortKey(b), ignorePackage, ignoreMaturity);
}

int CompareEntriesDoc(const JsonDoc& a, const JsonDoc& b, bool ignorePackage, bool ignoreMaturity) {
  return CompareFull(MakeSortKeyDoc(a), MakeSortKeyDoc(b), ignorePackage, ignoreMaturity);
}

int CompareEntrySlots(const SuperObjectPtr& a, const SuperObjectPtr& b) {
  if (!a || !b) return -1;
  // The object form compares architecture text and the doc form compares rank. "x86" against
  // "arm64" gives 1 here but -1 in the doc form (rank 2 against 3).
  return CompareKeys(MakeSortKey(a), MakeSortKey(b), false, false, ArchitectureRule::Text);
}

int CompareEntrySlotsDoc(const JsonDoc& a, const JsonDoc& b) {
  return CompareKeys(MakeSortKeyDoc(a), MakeSortKeyDoc(b), false, false, ArchitectureRule::Rank);
}

std::string EntryFallbackUUID(const SuperObjectPtr& entry) { return FallbackUuid(ObjectEntryReader{entry}); }
std::string EntryFallbackUUIDDoc(const JsonDoc& entry) { return FallbackUuid(DocEntryReader{entry}); }

// Maturity and version are left out, and no defaults apply, so empty fields leave empty segments.
// Example: foo, windows, no OS bounds, x64 and no locale give "foo+windows+++x64+".
std::string EntrySelectionKey(const JsonDoc& entry, bool ignorePrefix) {
  DocEntryReader reader{entry};
  std::string package = reader.Text("package");
  std::string key = ignorePrefix ? StripPackagePrefix(package) : package;
  for (const char* name : {"target_os", "min_os_version", "max_os_version", "architecture", "locale"})
    key += "+" + reader.Text(name);
  return key;
}

IndexOrder::IndexOrder(const std::vector<SuperObjectPtr>& entries) {
  std::vector<EntrySortKey> keys;
  keys.reserve(entries.size());
  for (const SuperObjectPtr& entry : entries) keys.push_back(MakeSortKey(entry));
  descending_.resize(entries.size());
  // Positions 0..n-1 are sorted newest first; stable_sort keeps index order among equal keys.
  std::iota(descending_.begin(), descending_.end(), 0u);
  std::stable_sort(descending_.begin(), descending_.end(),
                   [&keys](uint32_t a, uint32_t b) { return CompareSortKeys(keys[a], keys[b]) > 0; });
  // Each text with its length ahead of it, so that no two different key lists join alike.
  std::unordered_map<std::string, uint32_t> classes;
  slotClass_.reserve(entries.size());
  std::string joined;
  for (const EntrySortKey& key : keys) {
    joined.clear();
    for (const std::string& text : key.texts) {
      joined += std::to_string(text.size());
      joined += ':';
      joined += text;
    }
    // The size is read before the insert, so classes are numbered 0, 1, 2 in order of first
    // appearance. A repeated key list gets its existing number.
    slotClass_.push_back(classes.try_emplace(joined, static_cast<uint32_t>(classes.size())).first->second);
  }
}

}  // namespace rz::packages
