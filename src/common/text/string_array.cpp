// The list methods of StringArrayHelper.
#include "common/text/string_array.h"

#include <algorithm>

#include "common/text/text_compare.h"
#include "common/text/text_shape.h"

namespace rz {

// Each pass takes the piece from `start` up to the next separator, or to the end when none is
// left; the npos piece ends the loop. Trimming happens before the empty test, so with Drop a piece
// of only trimmed bytes is dropped too. Example: "a,b," gives "a", "b", "" under Keep and "a", "b"
// under Drop.
StringArray SplitText(std::string_view text, char separator, SplitEmpty empty, std::optional<TrimSet> trim) {
  StringArray pieces;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (trim) piece = TrimAscii(piece, *trim);
    if (empty == SplitEmpty::Keep || !piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The duplicate test goes through IndexOf and is case-sensitive, and `exclude` is matched exactly;
// either one leaves the list unchanged and returns false.
bool StringArrayHelper::Add(const std::string& text, bool unique, const StringArray& exclude) {
  if ((unique && Contains(text)) || std::find(exclude.begin(), exclude.end(), text) != exclude.end()) return false;
  items_.push_back(text);
  return true;
}

bool StringArrayHelper::Contains(std::string_view text) const { return IndexOf(text) >= 0; }

int StringArrayHelper::IndexOf(std::string_view text) const { return StrArrayIndex(text, items_, true); }

// With `all` every exactly equal item goes; otherwise only the first one IndexOf finds. The result
// compares sizes, so it is true exactly when something was removed.
bool StringArrayHelper::Remove(std::string_view text, bool all) {
  size_t before = items_.size();
  if (all) {
    std::erase(items_, text);
  } else if (int index = IndexOf(text); index >= 0) {
    items_.erase(items_.begin() + index);
  }
  return items_.size() < before;
}

StringArray& StringArrayHelper::RemoveAll(const StringArray& values) {
  for (const std::string& value : values) std::erase(items_, value);
  return items_;
}

// Its default argument of one empty text makes a bare call drop every empty item.
StringArray& StringArrayHelper::RemoveValues(const StringArray& values) { return RemoveAll(values); }

// Keeps the order of the held list, and any duplicates there, for items also found in `other`.
StringArray StringArrayHelper::Intersect(const StringArray& other) const {
  StringArray result;
  for (const std::string& item : items_)
    if (std::find(other.begin(), other.end(), item) != other.end()) result.push_back(item);
  return result;
}

std::string StringArrayHelper::Join(std::string_view separator) const { return JoinTexts(items_, separator); }

// Each value is tested against the list as it grows, so repeats within `values` are added only
// once.
void StringArrayHelper::AddUnique(const StringArray& values) {
  for (const std::string& value : values) Add(value, true);
}

}  // namespace rz
