// What the search reads of every entry of an object index, gathered once per loaded index: the
// searched texts side by side in one buffer instead of scattered over the entries' nodes,
// whether an entry may carry the marks of an earlier search, and the index order. Entries are
// shared with whoever holds the index and may change in place: each one's generation is kept
// with what was gathered from it, and an entry that changed since is gathered again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/super_object.h"
#include "packages/repo_order.h"

namespace rz::packages {

// The marks a search writes on the entries it reduces.
inline constexpr const char* kSearchMarks[] = {"newest_version", "newest_package_uuid", "newest"};
// The searched text of an entry: these attributes, one blank between each.
inline constexpr std::string_view kSearchedKeys[] = {"package_uuid", "package", "name", "version", "description",
                                                     "_localized_description"};

// The searched text of an entry is head + " " + tail: all but the last attribute, then the
// localized description, which often is the description itself and is then not held twice.
struct EntrySearchText {
  std::string_view head, tail;
  bool validUtf8 = true;
};

class SearchIndex {
 public:
  explicit SearchIndex(const std::vector<SuperObjectPtr>& entries);
  // Whether it still describes `entries`: the same entry objects at the same positions.
  bool Describes(const std::vector<SuperObjectPtr>& entries) const;
  // Gathers again what changed in the entries since they were read (the order included).
  void Refresh(const std::vector<SuperObjectPtr>& entries);
  // The entry's own change (a search's marks, which neither the texts nor the order read) is known.
  void Acknowledge(size_t position, const SuperObject& entry) { generations_[position] = entry.Generation(); }
  // Every change made so far is known (after a search's own marks): the next Refresh need not
  // look at the entries unless something changes meanwhile.
  void AcknowledgeAll() { seenChanges_ = SuperObject::ChangesEverywhere(); }

  EntrySearchText Text(size_t position) const;
  // False only when the entry holds none of the marks.
  bool MayHoldMarks(size_t position) const { return mayHoldMarks_[position]; }
  void SetMayHoldMarks(size_t position, bool value) { mayHoldMarks_[position] = value; }
  // Built on first use.
  const IndexOrder& Order(const std::vector<SuperObjectPtr>& entries);

 private:
  struct Span {
    size_t headStart, headLength, tailStart, tailLength;
  };
  void Gather(size_t position, const SuperObjectPtr& entry);
  void Build(const std::vector<SuperObjectPtr>& entries);

  std::vector<const SuperObject*> entries_;
  std::vector<uint64_t> generations_;
  uint64_t seenChanges_ = 0;  // SuperObject::ChangesEverywhere() when the entries were last checked
  std::string texts_;
  size_t staleBytes_ = 0;  // in texts_, of entries gathered again since
  size_t hints_[std::size(kSearchedKeys)] = {};
  std::string tail_;
  std::vector<Span> spans_;
  std::vector<bool> validUtf8_;
  std::vector<bool> mayHoldMarks_;
  std::optional<IndexOrder> order_;
};

}  // namespace rz::packages
