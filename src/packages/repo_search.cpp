// The index search in both forms: text or expression, sections, request, dependencies, and the
// newest/older reduction with its marks.
#include <algorithm>

#include "common/text/ascii.h"
#include "common/text/string_array.h"
#include "packages/repo.h"
#include "packages/repo_entry.h"
#include "packages/repo_order.h"
#include "packages/repo_search_index.h"
#include "text/regex.h"

namespace rz::packages {
namespace {

// The keywords as an expression or as upper-case text; an expression that does not compile
// falls back to a text search. Each entry's text is built in one buffer kept across entries.
class TextMatcher {
 public:
  TextMatcher(const std::string& keywords, bool useRegex) : upperKeywords_(UpperAscii(keywords)) {
    if (!useRegex || keywords.empty()) return;
    try {
      regex_.emplace(keywords, text::Regex::kCaseless | text::Regex::kUtf);
    } catch (const text::ERegexError&) {
      // Not an expression after all: searched for as text.
    }
  }
  template <typename Reader>
  bool Matches(const Reader& entry) {
    if (upperKeywords_.empty()) return true;
    text_.clear();
    for (size_t i = 0; i < std::size(kSearchedKeys); ++i) {
      if (i > 0) text_ += ' ';
      entry.AppendText(kSearchedKeys[i], text_, hints_[i]);
    }
    if (!regex_) return FindCaselessAscii(text_, upperKeywords_) != std::string::npos;
    return RegexMatches(text_, false);
  }
  // The same over a text held in two parts, head + " " + tail.
  bool Matches(const EntrySearchText& entry) {
    if (upperKeywords_.empty()) return true;
    if (regex_) {
      // An expression reads UTF-8 text: any other text fails to match, as the matcher would say.
      if (!entry.validUtf8) return false;
      text_.assign(entry.head);
      text_ += ' ';
      text_ += entry.tail;
      return RegexMatches(text_, true);
    }
    if (FindCaselessAscii(entry.head, upperKeywords_) != std::string::npos ||
        FindCaselessAscii(entry.tail, upperKeywords_) != std::string::npos)
      return true;
    // A match across the blank starts in the last characters of the head and ends in the first
    // ones of the tail.
    size_t reach = upperKeywords_.size() - 1;
    text_.assign(entry.head.substr(entry.head.size() - std::min(reach, entry.head.size())));
    text_ += ' ';
    text_ += entry.tail.substr(0, reach);
    return FindCaselessAscii(text_, upperKeywords_) != std::string::npos;
  }

 private:
  std::string upperKeywords_;
  std::optional<text::Regex> regex_;
  std::string text_;
  size_t hints_[std::size(kSearchedKeys)] = {};

  bool RegexMatches(std::string_view text, bool checkedUtf8) const {
    try {
      return regex_->Matches(text, checkedUtf8);
    } catch (const text::ERegexError&) {
      return false;  // a pattern that backtracks past the limits matches nothing
    }
  }
};

bool DependsOn(const std::string& depends, const std::vector<std::string>& wanted) {
  for (const std::string& piece : SplitText(depends, ','))
    if (std::find(wanted.begin(), wanted.end(), piece) != wanted.end()) return true;
  return false;
}

// Whether an entry is selected before the newest/older reduction.
template <typename Reader, typename RequestMatcher, typename TextMatches>
bool Selected(const Reader& entry, const PelkRepo::SearchOptions& options, const RequestMatcher& requestMatches,
              const TextMatches& textMatches) {
  if (!options.sections.empty() &&
      std::find(options.sections.begin(), options.sections.end(), entry.Text("section")) == options.sections.end())
    return false;
  if (options.request && !requestMatches()) return false;
  if (!options.keywords.empty() && !textMatches()) return false;
  return options.depends.empty() || DependsOn(entry.Text("depends"), options.depends);
}

}  // namespace

SuperObjectPtr PelkRepo::Search(const SearchOptions& options) {
  std::lock_guard guard(lock_);
  TextMatcher text(options.keywords, options.useRegex);
  SuperObjectPtr packages = GetPackages();
  const std::vector<SuperObjectPtr>& entries = packages->Items();
  if (!searchIndex_ || !searchIndex_->Describes(entries)) searchIndex_ = std::make_unique<SearchIndex>(entries);
  else searchIndex_->Refresh(entries);
  SearchIndex& index = *searchIndex_;
  ScopedNotification progress(progress_.get(), "Loading private repo packages index", "Parsing Packages index");
  if (progress) progress->Progress(0, static_cast<int64_t>(entries.size()));
  SuperObjectPtr result = SuperObject::NewArray();
  bool reduced = options.newestOnly || options.markNewest || options.olderOnly;
  std::vector<bool> selected(reduced ? entries.size() : 0);
  size_t selectedCount = 0;
  for (size_t position = 0; position < entries.size(); ++position) {
    if (progress && (position + 1) % 1000 == 0) progress->Progress(static_cast<int64_t>(position + 1), -1);
    const SuperObjectPtr& entry = entries[position];
    if (!entry) continue;
    ObjectEntryReader reader{entry};
    if (!Selected(reader, options, [&] { return EntryMatchesRequest(*options.request, entry); },
                  [&] { return text.Matches(index.Text(position)); }))
      continue;
    if (index.MayHoldMarks(position)) {
      for (const char* mark : kSearchMarks) entry->DeleteMember(mark);
      index.SetMayHoldMarks(position, false);
      index.Acknowledge(position, *entry);
    }
    if (reduced) {
      selected[position] = true;
      ++selectedCount;
    } else {
      result->Append(entry);
    }
  }
  index.AcknowledgeAll();
  if (!reduced) return result;
  // The selected entries in descending order are the whole index's order without the others.
  const IndexOrder& order = index.Order(entries);
  if (progress) progress->ProgressMessage("Filtering Packages index", 0, static_cast<int64_t>(selectedCount));
  // The object form groups by the architecture text.
  size_t previous = SIZE_MAX, head = SIZE_MAX;
  std::string newestVersion, newestUuid;
  int64_t count = 0;
  for (uint32_t position : order.Descending()) {
    if (!selected[position]) continue;
    ++count;
    if (progress && count % 100 == 0) progress->Progress(count, static_cast<int64_t>(entries.size()));
    bool sameGroup = previous != SIZE_MAX && order.SlotClass(previous) == order.SlotClass(position);
    const SuperObjectPtr& entry = entries[position];
    if (!sameGroup) {
      head = position;
      if (options.markNewest) {
        newestVersion = ObjectEntryReader{entry}.Text("version");
        newestUuid = entry->S("package_uuid");
      }
    }
    bool isHead = position == head;
    if ((options.newestOnly && isHead) || (options.olderOnly && sameGroup && !isHead) ||
        (!options.newestOnly && !options.olderOnly))
      result->Append(entry);
    if (options.markNewest) {
      bool newest = ObjectEntryReader{entry}.Text("version") == newestVersion;
      entry->SetS("newest_version", newestVersion);
      entry->SetS("newest_package_uuid", newestUuid);
      entry->SetB("newest", newest);
      index.SetMayHoldMarks(position, true);
      index.Acknowledge(position, *entry);
    }
    previous = position;
  }
  index.AcknowledgeAll();
  return result;
}

JsonDoc PelkRepo::SearchDoc(const SearchOptions& options) {
  std::lock_guard guard(lock_);
  TextMatcher text(options.keywords, options.useRegex);
  PelkRepoDocPtr packages = GetPackagesDoc();
  // The index is shared with readers holding it: the marks are dropped from the copies handed out.
  std::vector<JsonDoc> selected;
  for (const Variant& item : packages->Values()) {
    if (!item.IsDocument()) continue;
    DocEntryReader reader{item.Doc()};
    if (!Selected(reader, options, [&] { return EntryMatchesRequestDoc(*options.request, item.Doc()); },
                  [&] { return text.Matches(reader); }))
      continue;
    JsonDoc entry = item.Doc();
    for (const char* mark : kSearchMarks) entry.Delete(mark);
    selected.push_back(std::move(entry));
  }
  JsonDoc result = JsonDoc::NewArray();
  if (!options.newestOnly && !options.markNewest && !options.olderOnly) {
    for (JsonDoc& entry : selected) result.Add(Variant::Document(std::move(entry)));
    return result;
  }
  std::vector<KeyedEntry<JsonDoc>> sorted;
  sorted.reserve(selected.size());
  for (JsonDoc& entry : selected) {
    EntrySortKey key = MakeSortKeyDoc(entry);
    sorted.push_back({std::move(key), std::move(entry)});
  }
  SortKeyed(sorted, true);
  const KeyedEntry<JsonDoc>* previous = nullptr;
  const KeyedEntry<JsonDoc>* head = nullptr;
  for (KeyedEntry<JsonDoc>& item : sorted) {
    int c = previous ? CompareSortKeySlots(previous->key, item.key, true) : -1;
    if (c != 0) head = &item;
    bool isHead = &item == head;
    if (options.markNewest && CompareSortKeySlots(head->key, item.key, true) == 0) {
      std::string newest = head->key.version;
      item.entry.Set("newest_version", Variant::Text(newest));
      item.entry.Set("newest_package_uuid", Variant::Text(DocEntryReader{head->entry}.Text("package_uuid")));
      item.entry.Set("newest", Variant::Boolean(item.key.version == newest));
    }
    if ((options.newestOnly && isHead) || (options.olderOnly && c == 0 && !isHead) ||
        (!options.newestOnly && !options.olderOnly))
      result.Add(Variant::Document(item.entry));
    previous = &item;
  }
  return result;
}

}  // namespace rz::packages
