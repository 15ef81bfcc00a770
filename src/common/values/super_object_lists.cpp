// Superobject list helpers, with the quicksort whose order of equal items callers depend on.
#include "common/values/super_object_lists.h"

#include <utility>

#include "common/text/string_array.h"

namespace rz {
namespace {

// A null pointer gives the empty text. Any other value gives AsString: a string's own text, and
// any other value its JSON text.
std::string TextOf(const SuperObjectPtr& value) { return value ? value->AsString() : std::string(); }

// Booleans are not numbers here, so a Boolean paired with a number falls through to the text
// comparison in CompareSOValues.
bool IsNumber(SuperType type) {
  return type == SuperType::Integer || type == SuperType::Double || type == SuperType::Currency ||
         type == SuperType::BigInteger;
}

// Turns any int into -1, 0 or 1 by subtracting two comparisons, so 42 gives 1 - 0 = 1. It
// normalises std::string::compare, which may return any magnitude.
int Sign(int value) { return (value > 0) - (value < 0); }

// Hoare's partitioning around the middle item, recursing into the smaller side and looping on
// the larger one, so that the stack stays logarithmic; the order it leaves equal items in is
// that of the plain left-recursive form.
void QuickSort(std::vector<SuperObjectPtr>& items, ptrdiff_t left, ptrdiff_t right, const SOCompare& compare,
               int direction) {
  while (left < right) {
    ptrdiff_t i = left, j = right;
    // The pivot is held as its own shared pointer, so swaps that move the middle slot do not
    // change what the scans compare against. A `direction` of -1 flips every comparison for a
    // descending order.
    SuperObjectPtr pivot = items[static_cast<size_t>((left + right) / 2)];
    do {
      while (direction * compare(items[static_cast<size_t>(i)], pivot) < 0) ++i;
      while (direction * compare(items[static_cast<size_t>(j)], pivot) > 0) --j;
      // When i == j the item is swapped with itself and both indices step past it, so the loop
      // always ends with j < i.
      if (i <= j) {
        std::swap(items[static_cast<size_t>(i)], items[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurses into the shorter side and keeps looping on the longer. For example, with left 0 and
    // right 9 ending at j = 3 and i = 5, 3 - 0 < 9 - 5, so 0..3 is recursed into and the loop goes
    // on with 5..9.
    if (j - left < right - i) {
      if (left < j) QuickSort(items, left, j, compare, direction);
      left = i;
    } else {
      if (i < right) QuickSort(items, i, right, compare, direction);
      right = j;
    }
  }
}

}  // namespace

int CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

std::vector<std::string> SOArrayToStrings(const SuperObjectPtr& value) {
  std::vector<std::string> texts;
  if (!value || !value->IsArray()) return texts;
  texts.reserve(value->Length());
  for (const SuperObjectPtr& item : value->Items()) texts.push_back(TextOf(item));
  return texts;
}

// An empty separator is treated as "not found", so all of `rest` moves to `head`. `rest` is
// cleared explicitly because a moved-from string's contents are unspecified.
void CutFirstToken(std::string& head, std::string& rest, std::string_view separator) {
  size_t found = separator.empty() ? std::string::npos : rest.find(separator);
  if (found == std::string::npos) {
    head = std::move(rest);
    rest.clear();
    return;
  }
  // With `rest` "a,b" and separator ",", found is 1, so `head` becomes "a" and `rest` becomes "b".
  head = rest.substr(0, found);
  rest.erase(0, found + separator.size());
}

SuperObjectPtr SplitStringToSOArray(std::string_view text, std::string_view separator) {
  SuperObjectPtr result = SuperObject::NewArray();
  std::string rest(text), token;
  // The loop stops once `rest` is empty. So "a," gives only "a", while ",a" gives "" then "a",
  // since the first cut leaves "a" behind.
  while (!rest.empty()) {
    CutFirstToken(token, rest, separator);
    result->Append(SuperObject::NewString(token));
  }
  return result;
}

bool SOArrayContainsString(std::string_view text, const SuperObjectPtr& value) {
  if (!value) return false;
  // Items() returns member values for an object, so an object's string members are searched too. A
  // scalar has no contents and yields nothing.
  for (const SuperObjectPtr& item : value->Items())
    if (SuperObject::TypeOf(item) == SuperType::String && item->AsString() == text) return true;
  return false;
}

int CompareSOValues(const SuperObjectPtr& a, const SuperObjectPtr& b) {
  SuperType typeA = SuperObject::TypeOf(a), typeB = SuperObject::TypeOf(b);
  // Integer against Integer is compared exactly. Any pair involving a BigInteger uses the model's
  // exact comparison, with nothing comparable counting as equal. Other numeric pairs, such as
  // Currency against Double, go through AsDouble.
  if (IsNumber(typeA) && IsNumber(typeB)) {
    if (typeA == SuperType::Integer && typeB == SuperType::Integer) return CompareInt64(a->AsInteger(), b->AsInteger());
    // Beyond 64 bits: compared exactly, by their digits.
    if (typeA == SuperType::BigInteger || typeB == SuperType::BigInteger) return a->Compare(*b).value_or(0);
    double x = a->AsDouble(), y = b->AsDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (typeA == typeB && typeA == SuperType::Boolean) return CompareInt64(a->AsBoolean(), b->AsBoolean());
  if (typeA == typeB && typeA == SuperType::Null) return 0;
  // Mixed or other types compare by text, so the Integer 10 against the String "9" compares "10"
  // with "9" and gives -1.
  return Sign(TextOf(a).compare(TextOf(b)));
}

void SortSOArray(const SuperObjectPtr& value, const SOCompare& compare, bool descending) {
  if (!value || !value->IsArray() || value->Length() < 2) return;
  // Sorting through Items() reorders the node in place without counting as a change in
  // Generation().
  std::vector<SuperObjectPtr>& items = value->Items();
  // An empty `compare` is replaced by CompareSOValues. The right bound is at least 1 because
  // arrays of fewer than two items returned above.
  QuickSort(items, 0, static_cast<ptrdiff_t>(items.size()) - 1, compare ? compare : SOCompare(CompareSOValues),
            descending ? -1 : 1);
}

std::vector<std::string> SOToStringArray(const SuperObjectPtr& value) {
  if (!value) return {};
  if (value->IsArray()) return SOArrayToStrings(value);
  return SplitAtEveryComma(value->AsString());
}

std::vector<std::string> SplitAtEveryComma(std::string_view text) { return SplitText(text, ','); }

}  // namespace rz
