// Lookup of member names: linear for small objects, a position table for large ones.
#include "common/name_index.h"
#include "common/ascii.h"

namespace rz {

// Names are hashed as they compare: with `caseInsensitive`, ASCII letters are lowered first, so
// "Port" and "port" land in the same slot.
size_t NameIndex::Hash(std::string_view name, bool caseInsensitive) noexcept {
  // FNV-1a: short names dominate, and it folds case cheaply.
  uint64_t hash = 1469598103934665603ull;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(caseInsensitive ? ToLowerAscii(c) : c);
    hash *= 1099511628211ull;
  }
  // Folds the high bits into the low ones, because callers keep only the bits under the table's
  // mask.
  return static_cast<size_t>(hash ^ (hash >> 29));
}

bool NameIndex::Same(std::string_view a, std::string_view b, bool caseInsensitive) noexcept {
  if (a.size() != b.size()) return false;
  // Lengths are compared first, so names of different lengths never reach the per-character loop.
  if (!caseInsensitive) return a == b;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

void NameIndex::Insert(const std::vector<std::string>& names, size_t position, bool caseInsensitive) const {
  // Rebuild sizes the table as 64 doubled, so the mask wraps probes. Find keeps the table no more
  // than half full, so a probe always meets an empty slot and ends.
  size_t mask = slots_.size() - 1;
  size_t slot = Hash(names[position], caseInsensitive) & mask;
  while (slots_[slot] != kNone) {
    // Duplicate names keep the first position, which is the one lookups must find.
    if (Same(names[slots_[slot]], names[position], caseInsensitive)) return;
    slot = (slot + 1) & mask;
  }
  slots_[slot] = static_cast<uint32_t>(position);
}

void NameIndex::Rebuild(const std::vector<std::string>& names, bool caseInsensitive) const {
  // Example: 40 names need 80 slots, so the size doubles from 64 to 128.
  size_t size = 64;
  while (size < names.size() * 2) size *= 2;
  slots_.assign(size, kNone);
  for (size_t i = 0; i < names.size(); ++i) Insert(names, i, caseInsensitive);
  indexed_ = names.size();
}

size_t NameIndex::Find(const std::vector<std::string>& names, std::string_view name, bool caseInsensitive) const {
  // Below kIndexFrom the table is neither built nor touched, so small objects pay no memory for
  // it.
  if (names.size() < kIndexFrom) {
    for (size_t i = 0; i < names.size(); ++i)
      if (Same(names[i], name, caseInsensitive)) return i;
    return kNone;
  }
  // Rebuilds if there are fewer names than were indexed, if there is no table yet, or if it would
  // pass half full. Otherwise only the names appended since are inserted.
  if (indexed_ > names.size() || slots_.empty() || names.size() * 2 > slots_.size()) {
    Rebuild(names, caseInsensitive);
  } else {
    for (; indexed_ < names.size(); ++indexed_) Insert(names, indexed_, caseInsensitive);
  }
  size_t mask = slots_.size() - 1;
  // A name's duplicates share its start slot and Insert skips later ones, so the first match is
  // the lowest position.
  for (size_t slot = Hash(name, caseInsensitive) & mask; slots_[slot] != kNone; slot = (slot + 1) & mask)
    if (Same(names[slots_[slot]], name, caseInsensitive)) return slots_[slot];
  return kNone;
}

}  // namespace rz
