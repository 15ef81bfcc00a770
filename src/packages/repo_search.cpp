// The index search in both forms: text or expression, sections, request, dependencies, and the
// newest/older reduction with its marks.
#include <algorithm>

#include "common/ascii.h"
#include "packages/repo.h"
#include "packages/repo_entry.h"
#include "packages/repo_order.h"
#include "common/regex.h"

namespace rz {
namespace {

constexpr const char* kMarks[] = {"newest_version", "newest_package_uuid", "newest"};
// The uuid, then the names, the version and the descriptions, one blank between each.
constexpr std::string_view kSearchedKeys[] = {"package_uuid", "package", "name", "version", "description",
                                              "_localized_description"};

// The keywords as an expression or as upper-case text; an expression that does not compile
// falls back to a text search. Each entry's text is built in one buffer kept across entries.
class TextMatcher {
 public:
  TextMatcher(const std::string& keywords, bool useRegex) : upperKeywords_(UpperAscii(keywords)) {
    if (!useRegex || keywords.empty()) return;
    try {
      regex_.emplace(keywords, Regex::kCaseless | Regex::kUtf);
    } catch (const ERegexError&) {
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
    if (!regex_) {
      for (char& c : text_) c = ToUpperAscii(c);
      return text_.find(upperKeywords_) != std::string::npos;
    }
    try {
      return regex_->Matches(text_);
    } catch (const ERegexError&) {
      return false;  // a pattern that backtracks past the limits matches nothing
    }
  }

 private:
  std::string upperKeywords_;
  std::optional<Regex> regex_;
  std::string text_;
  size_t hints_[std::size(kSearchedKeys)] = {};
};

bool DependsOn(const std::string& depends, const std::vector<std::string>& wanted) {
  size_t start = 0;
  while (true) {
    size_t end = depends.find(',', start);
    std::string piece = depends.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::find(wanted.begin(), wanted.end(), piece) != wanted.end()) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Whether an entry is selected before the newest/older reduction.
template <typename Reader, typename Matcher>
bool Selected(const Reader& entry, const PelkRepo::SearchOptions& options, const Matcher& requestMatches,
              TextMatcher& text) {
  if (!options.sections.empty() &&
      std::find(options.sections.begin(), options.sections.end(), entry.Text("section")) == options.sections.end())
    return false;
  if (options.request && !requestMatches()) return false;
  if (!options.keywords.empty() && !text.Matches(entry)) return false;
  return options.depends.empty() || DependsOn(entry.Text("depends"), options.depends);
}

}  // namespace

SuperObjectPtr PelkRepo::Search(const SearchOptions& options) {
  std::lock_guard guard(lock_);
  TextMatcher text(options.keywords, options.useRegex);
  SuperObjectPtr packages = GetPackages();
  ScopedNotification progress(progress_.get(), "Loading private repo packages index", "Parsing Packages index");
  if (progress) progress->Progress(0, static_cast<int64_t>(packages->Length()));
  std::vector<SuperObjectPtr> selected;
  int64_t count = 0;
  for (const SuperObjectPtr& entry : packages->Items()) {
    ++count;
    if (progress && count % 1000 == 0) progress->Progress(count, -1);
    if (!entry) continue;
    ObjectEntryReader reader{entry};
    if (!Selected(reader, options, [&] { return EntryMatchesRequest(*options.request, entry); }, text)) continue;
    for (const char* mark : kMarks) entry->DeleteMember(mark);
    selected.push_back(entry);
  }
  SuperObjectPtr result = SuperObject::NewArray();
  if (!options.newestOnly && !options.markNewest && !options.olderOnly) {
    for (SuperObjectPtr& entry : selected) result->Append(std::move(entry));
    return result;
  }
  std::vector<KeyedEntry<SuperObjectPtr>> sorted;
  sorted.reserve(selected.size());
  for (SuperObjectPtr& entry : selected) sorted.push_back({MakeSortKey(entry), std::move(entry)});
  SortKeyed(sorted, true);
  if (progress)
    progress->ProgressMessage("Filtering Packages index", 0, static_cast<int64_t>(sorted.size()));
  const KeyedEntry<SuperObjectPtr>* previous = nullptr;
  const KeyedEntry<SuperObjectPtr>* head = nullptr;
  count = 0;
  for (const KeyedEntry<SuperObjectPtr>& item : sorted) {
    ++count;
    if (progress && count % 100 == 0) progress->Progress(count, static_cast<int64_t>(packages->Length()));
    // The object form groups by the architecture text.
    int c = previous ? CompareSortKeySlots(previous->key, item.key, false) : -1;
    if (c != 0) head = &item;
    bool isHead = &item == head;
    const SuperObjectPtr& entry = item.entry;
    if ((options.newestOnly && isHead) || (options.olderOnly && c == 0 && !isHead) ||
        (!options.newestOnly && !options.olderOnly))
      result->Append(entry);
    if (options.markNewest && CompareSortKeySlots(head->key, item.key, false) == 0) {
      std::string newest = head->key.version;
      entry->SetS("newest_version", newest);
      entry->SetS("newest_package_uuid", head->entry->S("package_uuid"));
      entry->SetB("newest", item.key.version == newest);
    }
    previous = &item;
  }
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
    if (!Selected(reader, options, [&] { return EntryMatchesRequestDoc(*options.request, item.Doc()); }, text))
      continue;
    JsonDoc entry = item.Doc();
    for (const char* mark : kMarks) entry.Delete(mark);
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

}  // namespace rz
