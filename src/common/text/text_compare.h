// Comparison and search of texts, byte-wise; "case-insensitive" folds ASCII letters (and, where
// said, Latin-1 ones).
#pragma once

#include <optional>
#include <string_view>

#include "common/text/string_array.h"

namespace rz {

bool StrIsOneOf(std::string_view text, const StringArray& values);
int StrArrayIndex(std::string_view text, const StringArray& values, bool caseSensitive = true);
bool StrInArray(std::string_view text, const StringArray& values, bool caseSensitive = true);
int CompareStrCase(std::string_view a, std::string_view b, bool caseSensitive);
int CompareStrRange(std::string_view a, std::string_view b, int start, int count, bool caseSensitive);
int PosIgnoreCase(std::string_view subText, std::string_view text);  // from 1, 0 when absent
std::optional<size_t> FindCharBackward(std::string_view text, size_t from, char ch);
bool HasCharBackward(std::string_view text, size_t from, char ch);
// One byte read as a Latin-1 character.
char CaseFoldChar(char byte);
bool IsLetterOrDigitChar(char byte);

}  // namespace rz
