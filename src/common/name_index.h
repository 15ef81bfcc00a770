// A hashed index over the member names of an ordered object, built only once objects grow large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

}  // namespace rz
