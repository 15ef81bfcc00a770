// Lookup of member names: linear for small objects, a position table for large ones.
#include "common/values/name_index.h"

#include <algorithm>
#include <atomic>

#include "common/no_destructor.h"
#include "common/text/ascii.h"

namespace rz {

size_t NameIndex::Hash(std::string_view name, bool caseInsensitive) noexcept {
  // FNV-1a: short names dominate, and it folds case cheaply.
  uint64_t hash = 1469598103934665603ull;
  for (char c : name) {
    hash ^= static_cast<unsigned char>(caseInsensitive ? ToLowerAscii(c) : c);
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash ^ (hash >> 29));
}

bool NameIndex::Same(std::string_view a, std::string_view b, bool caseInsensitive) noexcept {
  return caseInsensitive ? SameTextAscii(a, b) : a == b;
}

void NameIndex::Insert(const std::vector<std::string>& names, size_t position, bool caseInsensitive) const {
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
  size_t size = 64;
  while (size < names.size() * 2) size *= 2;
  slots_.assign(size, kNone);
  for (size_t i = 0; i < names.size(); ++i) Insert(names, i, caseInsensitive);
  indexed_ = names.size();
}

size_t NameIndex::Find(const std::vector<std::string>& names, std::string_view name, bool caseInsensitive) const {
  if (names.size() < kIndexFrom) {
    for (size_t i = 0; i < names.size(); ++i)
      if (Same(names[i], name, caseInsensitive)) return i;
    return kNone;
  }
  if (indexed_ > names.size() || slots_.empty() || names.size() * 2 > slots_.size()) {
    Rebuild(names, caseInsensitive);
  } else {
    for (; indexed_ < names.size(); ++indexed_) Insert(names, indexed_, caseInsensitive);
  }
  size_t mask = slots_.size() - 1;
  for (size_t slot = Hash(name, caseInsensitive) & mask; slots_[slot] != kNone; slot = (slot + 1) & mask)
    if (Same(names[slots_[slot]], name, caseInsensitive)) return slots_[slot];
  return kNone;
}

namespace {

constinit NoDestructor<const std::vector<std::string>> noNames;  // read by threads running at exit too

}  // namespace

const std::vector<std::string>& SharedNames::Empty() noexcept { return *noNames; }

std::vector<std::string>& SharedNames::Edit(size_t room) {
  if (!names_) {
    names_ = std::make_shared<std::vector<std::string>>();
  } else if (names_.use_count() > 1) {
    auto copy = std::make_shared<std::vector<std::string>>();
    copy->reserve(std::max(room, names_->size()));
    copy->assign(names_->begin(), names_->end());
    names_ = std::move(copy);
  } else {
    // The other owners are gone: their reads of the vector happened before they let it go.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *names_;
}

bool SharedNames::ShareWith(const SharedNames& other) {
  if (names_ == other.names_) return true;
  if (!other.names_ || Get() != *other.names_) return false;
  names_ = other.names_;
  return true;
}

}  // namespace rz
