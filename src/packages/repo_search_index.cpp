// Gathering the searched texts and marks of an object index in one pass.
#include "packages/repo_search_index.h"

#include "common/utf8.h"
#include "packages/repo_entry.h"

namespace rz {

SearchIndex::SearchIndex(const std::vector<SuperObjectPtr>& entries) {
  entries_.reserve(entries.size());
  spans_.reserve(entries.size());
  validUtf8_.reserve(entries.size());
  mayHoldMarks_.reserve(entries.size());
  constexpr size_t kHeadKeys = std::size(kSearchedKeys) - 1;
  size_t hints[std::size(kSearchedKeys)] = {};
  std::string tail;
  for (const SuperObjectPtr& entry : entries) {
    entries_.push_back(entry.get());
    ObjectEntryReader reader{entry};
    Span span{};
    span.headStart = texts_.size();
    size_t descriptionStart = 0;
    for (size_t i = 0; i < kHeadKeys; ++i) {
      if (i > 0) texts_ += ' ';
      if (i + 1 == kHeadKeys) descriptionStart = texts_.size();
      reader.AppendText(kSearchedKeys[i], texts_, hints[i]);
    }
    span.headLength = texts_.size() - span.headStart;
    tail.clear();
    reader.AppendText(kSearchedKeys[kHeadKeys], tail, hints[kHeadKeys]);
    std::string_view description(texts_.data() + descriptionStart, texts_.size() - descriptionStart);
    if (tail == description) {
      span.tailStart = descriptionStart;
    } else {
      span.tailStart = texts_.size();
      texts_ += tail;
    }
    span.tailLength = tail.size();
    spans_.push_back(span);
    bool marked = false;
    for (const char* mark : kSearchMarks) marked = marked || (entry && entry->HasMember(mark));
    mayHoldMarks_.push_back(marked);
    validUtf8_.push_back(IsValidUtf8(std::string_view(texts_).substr(span.headStart, span.headLength)) &&
                         IsValidUtf8(tail));
  }
  texts_.shrink_to_fit();
}

bool SearchIndex::Describes(const std::vector<SuperObjectPtr>& entries) const {
  if (entries.size() != entries_.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].get() != entries_[i]) return false;
  return true;
}

EntrySearchText SearchIndex::Text(size_t position) const {
  const Span& span = spans_[position];
  std::string_view texts(texts_);
  return {texts.substr(span.headStart, span.headLength), texts.substr(span.tailStart, span.tailLength),
          validUtf8_[position]};
}

const IndexOrder& SearchIndex::Order(const std::vector<SuperObjectPtr>& entries) {
  if (!order_) order_.emplace(entries);
  return *order_;
}

}  // namespace rz
