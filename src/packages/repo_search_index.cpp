// Gathering the searched texts and marks of an object index in one pass.
#include "packages/repo_search_index.h"

#include "common/text/utf8.h"
#include "packages/repo_entry.h"

namespace rz::packages {

// Gathers everything at once; a later Refresh only re-gathers the entries whose generation
// changed.
SearchIndex::SearchIndex(const std::vector<SuperObjectPtr>& entries) { Build(entries); }

// Rebuilds every per-entry record from scratch and drops the order. The change counter is read
// before gathering, so a change made during gathering is still seen by the next Refresh.
void SearchIndex::Build(const std::vector<SuperObjectPtr>& entries) {
  seenChanges_ = SuperObject::ChangesEverywhere();
  const size_t count = entries.size();
  entries_.assign(count, nullptr);
  generations_.assign(count, 0);
  spans_.assign(count, Span{});
  validUtf8_.assign(count, true);
  mayHoldMarks_.assign(count, false);
  texts_.clear();
  staleBytes_ = 0;
  order_.reset();
  for (size_t position = 0; position < count; ++position) Gather(position, entries[position]);
  texts_.shrink_to_fit();
}

// Appends the five head attributes to texts_, blank-separated, and reads the localized description
// into the scratch tail_. When tail_ equals the description just appended, the tail span points at
// those bytes instead of storing them again. For example, description "Zip tool" with the same
// localized text gives tailStart = descriptionStart and tailLength 8, adding no bytes.
void SearchIndex::Gather(size_t position, const SuperObjectPtr& entry) {
  constexpr size_t kHeadKeys = std::size(kSearchedKeys) - 1;
  entries_[position] = entry.get();
  generations_[position] = entry ? entry->Generation() : 0;
  ObjectEntryReader reader{entry};
  Span span{};
  span.headStart = texts_.size();
  size_t descriptionStart = 0;
  for (size_t i = 0; i < kHeadKeys; ++i) {
    if (i > 0) texts_ += ' ';
    // Set after the separating blank, so descriptionStart is the first byte of the description
    // itself.
    if (i + 1 == kHeadKeys) descriptionStart = texts_.size();
    reader.AppendText(kSearchedKeys[i], texts_, hints_[i]);
  }
  span.headLength = texts_.size() - span.headStart;
  tail_.clear();
  reader.AppendText(kSearchedKeys[kHeadKeys], tail_, hints_[kHeadKeys]);
  std::string_view description(texts_.data() + descriptionStart, texts_.size() - descriptionStart);
  if (tail_ == description) {
    span.tailStart = descriptionStart;
  } else {
    span.tailStart = texts_.size();
    texts_ += tail_;
  }
  span.tailLength = tail_.size();
  spans_[position] = span;
  bool marked = false;
  // Records whether any search mark is present, so a later search can skip deleting marks on
  // entries that have none.
  for (const char* mark : kSearchMarks) marked = marked || (entry && entry->HasMember(mark));
  mayHoldMarks_[position] = marked;
  validUtf8_[position] = IsValidUtf8(std::string_view(texts_).substr(span.headStart, span.headLength)) &&
                         IsValidUtf8(tail_);
}

// Compares each entry's generation with the one stored when it was gathered. Null entries are
// skipped and keep their former record.
void SearchIndex::Refresh(const std::vector<SuperObjectPtr>& entries) {
  // The common case, nothing changed anywhere, costs no visit to the entries.
  uint64_t changes = SuperObject::ChangesEverywhere();
  if (changes == seenChanges_) return;
  seenChanges_ = changes;
  for (size_t position = 0; position < entries.size(); ++position) {
    const SuperObjectPtr& entry = entries[position];
    if (!entry || entry->Generation() == generations_[position]) continue;
    const Span& old = spans_[position];
    // A shared tail lies inside the head, so only a tail stored after the head adds its own bytes.
    // A 40-byte head with a shared tail adds 40.
    staleBytes_ += old.headLength + (old.tailStart >= old.headStart + old.headLength ? old.tailLength : 0);
    Gather(position, entry);
    order_.reset();  // a version or a name may be what changed
  }
  // Entries gathered again leave their former texts behind: past half the buffer, start afresh.
  if (staleBytes_ > texts_.size() / 2) Build(entries);
}

// Compares only object identity and count. Changes inside the same objects are left to Refresh.
bool SearchIndex::Describes(const std::vector<SuperObjectPtr>& entries) const {
  if (entries.size() != entries_.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].get() != entries_[i]) return false;
  return true;
}

// The returned views point into texts_, so any later Gather or Build may leave them dangling.
EntrySearchText SearchIndex::Text(size_t position) const {
  const Span& span = spans_[position];
  std::string_view texts(texts_);
  return {texts.substr(span.headStart, span.headLength), texts.substr(span.tailStart, span.tailLength),
          validUtf8_[position]};
}

// The reference stays valid only until a Refresh that re-gathers an entry, or a Build, resets
// order_.
const IndexOrder& SearchIndex::Order(const std::vector<SuperObjectPtr>& entries) {
  if (!order_) order_.emplace(entries);
  return *order_;
}

}  // namespace rz::packages
