// The order of index entries, their selection groups, fallback uuids and selection keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"

namespace rz::packages {

// Negative, 0 or positive over package, target_os, min and max OS versions, architecture (by
// its rank), locale and maturity, then the version; -1 when either entry is null.
int CompareEntries(const SuperObjectPtr& a, const SuperObjectPtr& b, bool ignorePackage = false,
                   bool ignoreMaturity = false);
int CompareEntriesDoc(const JsonDoc& a, const JsonDoc& b, bool ignorePackage = false, bool ignoreMaturity = false);
// -1, 0 or 1 over the seven keys only. The object form compares architectures as texts.
int CompareEntrySlots(const SuperObjectPtr& a, const SuperObjectPtr& b);
int CompareEntrySlotsDoc(const JsonDoc& a, const JsonDoc& b);

// "fb-" and the SHA-256 of package-version-architecture-locale-maturity.
std::string EntryFallbackUUID(const SuperObjectPtr& entry);
std::string EntryFallbackUUIDDoc(const JsonDoc& entry);
// package (without its prefix when asked), target_os, min and max OS versions, architecture
// and locale joined with "+".
std::string EntrySelectionKey(const JsonDoc& entry, bool ignorePrefix);

int ArchitectureRank(const std::string& architecture);

// The sort texts of an entry read once, for sorting many entries without reading them again.
struct EntrySortKey {
  std::string texts[7];  // the seven keys, defaults applied
  int architectureRank = -1;
  std::string version;
};
EntrySortKey MakeSortKey(const SuperObjectPtr& entry);
EntrySortKey MakeSortKeyDoc(const JsonDoc& entry);
// As CompareEntries (with both flags false) and CompareEntrySlots / CompareEntrySlotsDoc.
int CompareSortKeys(const EntrySortKey& a, const EntrySortKey& b);
int CompareSortKeySlots(const EntrySortKey& a, const EntrySortKey& b, bool architectureByRank);

// Entries with their keys read once, sorted newest first (or oldest first).
template <typename Entry>
struct KeyedEntry {
  EntrySortKey key;
  Entry entry;
};
template <typename Entry>
void SortKeyed(std::vector<KeyedEntry<Entry>>& entries, bool descending) {
  std::sort(entries.begin(), entries.end(), [descending](const KeyedEntry<Entry>& a, const KeyedEntry<Entry>& b) {
    int c = CompareSortKeys(a.key, b.key);
    return descending ? c > 0 : c < 0;
  });
}

// The entries of an object index in descending order, worked out once per loaded index, so that
// a search reduced to the newest or older entries walks it instead of sorting what it selected.
// Entries that compare equal keep their index order.
class IndexOrder {
 public:
  explicit IndexOrder(const std::vector<SuperObjectPtr>& entries);
  // Positions in the index, newest first.
  const std::vector<uint32_t>& Descending() const noexcept { return descending_; }
  // Entries whose seven keys are equal texts (CompareSortKeySlots without ranks) share a number.
  uint32_t SlotClass(size_t position) const { return slotClass_[position]; }

 private:
  std::vector<uint32_t> descending_;
  std::vector<uint32_t> slotClass_;  // by position in the index
};

}  // namespace rz::packages
