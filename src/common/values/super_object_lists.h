// Conversions between texts, text lists and superobject arrays, membership tests and the in-place
// sort of superobject arrays that the package lookups rely on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/super_object.h"

namespace rz {

// Orders two values: negative when `a` comes first.
using SOCompare = std::function<int(const SuperObjectPtr& a, const SuperObjectPtr& b)>;

// -1, 0 or 1; the values are compared, never subtracted.
int CompareInt64(int64_t a, int64_t b);

// The texts of the items of an array value (a string's own text, any other item its JSON);
// nothing for a value that is not an array.
std::vector<std::string> SOArrayToStrings(const SuperObjectPtr& value);

// Cuts the part before the first `separator` off `rest` into `head` (the separator is dropped);
// with no separator (or an empty one) all of `rest` goes to `head`.
void CutFirstToken(std::string& head, std::string& rest, std::string_view separator);

// A new array of the pieces of `text`: "a,,b" gives a, "" and b; a trailing separator gives no
// last empty piece; "" gives an empty array.
SuperObjectPtr SplitStringToSOArray(std::string_view text, std::string_view separator);

// True when `value` holds a string item equal to `text` (exact; other item types never match).
bool SOArrayContainsString(std::string_view text, const SuperObjectPtr& value);

// Numbers with numbers, Booleans with Booleans, strings with strings, null with null; any other
// pair by the bytes of their texts, the shorter first on a common prefix.
int CompareSOValues(const SuperObjectPtr& a, const SuperObjectPtr& b);

// Sorts the items of an array value in place (not stable) with `compare`, CompareSOValues when
// empty; arrays of fewer than two items and other values are left alone.
void SortSOArray(const SuperObjectPtr& value, const SOCompare& compare = {}, bool descending = false);

// The pieces of `text` between its commas: nothing trimmed, empty pieces kept, "" giving one.
std::vector<std::string> SplitAtEveryComma(std::string_view text);

// An array's item texts, or any other value's text split at every "," (nothing trimmed, empty
// pieces kept); nothing for a null pointer.
std::vector<std::string> SOToStringArray(const SuperObjectPtr& value);

}  // namespace rz
