// Comparison and search of texts.
#include "common/text/text_compare.h"

#include <algorithm>

#include "common/text/ascii.h"

namespace rz {
namespace {

// Only the case-insensitive path folds, through CaseFoldChar, so Latin-1 capitals match their
// small letters as well as ASCII ones do.
unsigned char Fold(unsigned char c, bool caseSensitive) {
  return caseSensitive ? c : static_cast<unsigned char>(CaseFoldChar(static_cast<char>(c)));
}

// The size test runs first, so CompareStrRange compares the whole of `a` against a `b` of the same
// length.
bool EqualText(std::string_view a, std::string_view b, bool caseSensitive) {
  return a.size() == b.size() && CompareStrRange(a, b, 1, static_cast<int>(a.size()), caseSensitive) == 0;
}

}  // namespace

bool StrIsOneOf(std::string_view text, const StringArray& values) { return StrArrayIndex(text, values, true) >= 0; }

// Returns the first matching index, or -1 when there is none. The case-sensitive path is a plain
// string equality; the other path folds Latin-1 through EqualText.
int StrArrayIndex(std::string_view text, const StringArray& values, bool caseSensitive) {
  for (size_t i = 0; i < values.size(); ++i)
    if (caseSensitive ? values[i] == text : EqualText(values[i], text, false)) return static_cast<int>(i);
  return -1;
}

bool StrInArray(std::string_view text, const StringArray& values, bool caseSensitive) {
  return StrArrayIndex(text, values, caseSensitive) != -1;
}

// A difference in length decides before any content is read: "ab" against "abc" gives -1, and "zz"
// against "a" gives 1.
int CompareStrCase(std::string_view a, std::string_view b, bool caseSensitive) {
  if (a.size() != b.size()) return static_cast<int>(a.size()) - static_cast<int>(b.size());
  if (a.empty()) return 0;
  return CompareStrRange(a, b, 1, static_cast<int>(a.size()), caseSensitive);
}

// `start` counts from 1, and only `a` must hold the range; a `b` that is too short reads as zero
// bytes there. A range outside `a`, or a count or start below 1, gives -2. Example: "abc" and
// "abd" with start 2 and count 2 compare 'b','c' with 'b','d', giving 'c' - 'd' = -1.
int CompareStrRange(std::string_view a, std::string_view b, int start, int count, bool caseSensitive) {
  if (a.data() == b.data() && a.size() == b.size()) return 0;
  if (a.empty() || b.empty()) return -1;
  if (count < 1 || start < 1 || a.size() < static_cast<size_t>(start) + static_cast<size_t>(count) - 1) return -2;
  for (size_t i = static_cast<size_t>(start) - 1; i < static_cast<size_t>(start - 1 + count); ++i) {
    unsigned char x = Fold(static_cast<unsigned char>(a[i]), caseSensitive);
    unsigned char y = i < b.size() ? Fold(static_cast<unsigned char>(b[i]), caseSensitive) : 0;
    if (x != y) return int{x} - int{y};
  }
  return 0;
}

// Folds ASCII letters only, through ToUpperAscii. Example: "B" in "abc" gives 2, and an empty
// `subText` gives 0.
int PosIgnoreCase(std::string_view subText, std::string_view text) {
  if (subText.empty() || subText.size() > text.size()) return 0;
  auto found = std::search(text.begin(), text.end(), subText.begin(), subText.end(),
                           [](char x, char y) { return ToUpperAscii(x) == ToUpperAscii(y); });
  return found == text.end() ? 0 : static_cast<int>(found - text.begin()) + 1;
}

// `from` is clamped to the last index, so any larger value searches the whole text; rfind takes a
// match at `from` itself too.
std::optional<size_t> FindCharBackward(std::string_view text, size_t from, char ch) {
  if (text.empty()) return std::nullopt;
  size_t found = text.rfind(ch, std::min(from, text.size() - 1));
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

bool HasCharBackward(std::string_view text, size_t from, char ch) { return FindCharBackward(text, from, ch).has_value(); }

// Example: 0xC9 (É) becomes 0xE9 (é). 0xD7 (×) has no pair and is left as it is.
char CaseFoldChar(char byte) {
  auto c = static_cast<unsigned char>(byte);
  // Latin-1 upper-case letters fold to their lower-case forms, 0x20 further on.
  if (IsAsciiUpper(byte) || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char>(c + 32);
  return byte;
}

bool IsLetterOrDigitChar(char byte) {
  if (IsAsciiAlnum(byte)) return true;
  auto c = static_cast<unsigned char>(byte);
  // Latin-1 letters: ª µ º and À..ÿ except × and ÷.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

}  // namespace rz
