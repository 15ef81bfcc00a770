// ASCII character classes and case folding: names, keys and identifiers compared the way the
// file formats and protocols define them, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace rz {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsLowerAscii(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || IsAsciiAlpha(c); }
constexpr char ToLowerAscii(char c) { return IsAsciiUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ToUpperAscii(char c) { return IsLowerAscii(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

// What TrimAscii takes away around a text.
enum class TrimSet {
  Whitespace,         // blanks, tabs and line breaks
  BlanksAndControls,  // every byte up to the blank: NUL and the other control characters too
  BlanksAndTabs,      // blanks and tabs only, where a line break is part of the text
  Blanks,             // the blank alone
};

constexpr bool IsTrimmedAscii(char c, TrimSet set) {
  switch (set) {
    case TrimSet::Whitespace: return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    case TrimSet::BlanksAndControls: return static_cast<unsigned char>(c) <= ' ';
    case TrimSet::BlanksAndTabs: return c == ' ' || c == '\t';
    case TrimSet::Blanks: return c == ' ';
  }
  return false;
}

// `text` without the characters of `set` around it (by default blanks, tabs and line breaks).
constexpr std::string_view TrimAscii(std::string_view text, TrimSet set = TrimSet::Whitespace) {
  while (!text.empty() && IsTrimmedAscii(text.front(), set)) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedAscii(text.back(), set)) text.remove_suffix(1);
  return text;
}

inline std::string LowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ToLowerAscii(c);
  return result;
}

inline std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = ToUpperAscii(c);
  return result;
}

// Where `upperNeedle` (already upper case) first occurs in `text` with ASCII letters compared
// without case, or npos: UpperAscii(text).find(upperNeedle) without the upper-case copy.
size_t FindCaselessAscii(std::string_view text, std::string_view upperNeedle) noexcept;

constexpr bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

// Whether `text` begins with `prefix`, ASCII letters compared without case.
constexpr bool StartsWithTextAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

}  // namespace rz
