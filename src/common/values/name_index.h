// A hashed index over the member names of an ordered object, built only once objects grow large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// Objects keep their members in insertion order in plain vectors; small objects are searched
// linearly, and from kIndexFrom members on a table of positions (open addressing) answers in
// constant time. The index holds no names, only positions into the owner's vector, so it survives
// moves of the owner and is simply dropped on removals.
class NameIndex {
 public:
  // A record of a package index holds about 25 members, and an index holds thousands of
  // records: below this a scan that compares lengths first is as quick as a table, which would
  // cost each record a quarter of a kilobyte.
  static constexpr size_t kIndexFrom = 32;
  static constexpr uint32_t kNone = UINT32_MAX;

  // Position of the first member whose name equals `name` among names[0, count), or kNone.
  // `caseInsensitive` compares ASCII letters without case.
  size_t Find(const std::vector<std::string>& names, std::string_view name, bool caseInsensitive) const;
  // Forgets everything (after a removal or a reordering).
  void Reset() noexcept {
    slots_.clear();
    indexed_ = 0;
  }

  static size_t Hash(std::string_view name, bool caseInsensitive) noexcept;
  static bool Same(std::string_view a, std::string_view b, bool caseInsensitive) noexcept;

 private:
  void Insert(const std::vector<std::string>& names, size_t position, bool caseInsensitive) const;
  void Rebuild(const std::vector<std::string>& names, bool caseInsensitive) const;

  mutable std::vector<uint32_t> slots_;
  mutable size_t indexed_ = 0;  // names[0, indexed_) are in the table
};

// The member names of an ordered object. Records read from one index carry the same names in
// the same order, so equal lists can share one vector (ShareWith) instead of each holding
// copies; a shared list is copied on its first change, which keeps every owner's names its own.
class SharedNames {
 public:
  const std::vector<std::string>& Get() const noexcept { return names_ ? *names_ : Empty(); }
  size_t Size() const noexcept { return names_ ? names_->size() : 0; }
  // The names to change: the list becomes this owner's alone first. `room` is the size the
  // caller is about to reach, so that a copy is made with room for it.
  std::vector<std::string>& Edit(size_t room = 0);
  // Shares `other`'s vector when both hold the same names; true when they share afterwards.
  bool ShareWith(const SharedNames& other);
  void Clear() noexcept { names_.reset(); }

 private:
  static const std::vector<std::string>& Empty() noexcept;

  std::shared_ptr<std::vector<std::string>> names_;
};

}  // namespace rz
