// Text, list, identity and version helpers: byte-wise and allocation-light.
#include "common/kivstrings.h"
#include "common/ascii.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/exceptions.h"
#include "common/no_destructor.h"
#include "common/text_numbers.h"

namespace rz {
namespace {

// Returns the byte unchanged when caseSensitive; otherwise returns CaseFoldChar's lower-case form,
// so both sides of a comparison are folded the same way.
unsigned char Fold(unsigned char c, bool caseSensitive) {
  return caseSensitive ? c : static_cast<unsigned char>(CaseFoldChar(static_cast<char>(c)));
}

// The lengths must match before CompareStrRange compares every byte from position 1.
bool EqualText(std::string_view a, std::string_view b, bool caseSensitive) {
  return a.size() == b.size() && CompareStrRange(a, b, 1, static_cast<int>(a.size()), caseSensitive) == 0;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "é" stored as
// 0xC3 0xA9 counts once. Every byte that is not a continuation byte counts as one.
size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

int Sign(int64_t value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Yields an empty string when the file cannot be opened or read. Trailing spaces, CR and LF are
// trimmed, so a value with its newline comes back bare.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

// The match is always exact and case-sensitive here.
bool StrIsOneOf(std::string_view text, const StringArray& values) { return StrArrayIndex(text, values, true) >= 0; }

// The first matching index wins when values holds duplicates, and -1 means no match. The
// case-insensitive path folds ASCII and Latin-1 letters through EqualText.
int StrArrayIndex(std::string_view text, const StringArray& values, bool caseSensitive) {
  for (size_t i = 0; i < values.size(); ++i)
    if (caseSensitive ? values[i] == text : EqualText(values[i], text, false)) return static_cast<int>(i);
  return -1;
}

bool StrInArray(std::string_view text, const StringArray& values, bool caseSensitive) {
  return StrArrayIndex(text, values, caseSensitive) != -1;
}

// A longer string sorts after a shorter one by size alone, before any byte is read. For example,
// CompareStrCase("b", "aa") returns 1 - 2 = -1.
int CompareStrCase(std::string_view a, std::string_view b, bool caseSensitive) {
  if (a.size() != b.size()) return static_cast<int>(a.size()) - static_cast<int>(b.size());
  if (a.empty()) return 0;
  return CompareStrRange(a, b, 1, static_cast<int>(a.size()), caseSensitive);
}

// start is 1-based, and a must hold start+count-1 bytes, else -2. Positions past the end of b
// compare as byte 0. The result is the difference of the first differing folded bytes: "abc" vs
// "abd" over 1..3 gives 'c' - 'd' = -1.
int CompareStrRange(std::string_view a, std::string_view b, int start, int count, bool caseSensitive) {
  // Two views of the same bytes are equal without scanning.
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

// Returns a 1-based position, with 0 meaning not found, and compares case-insensitively for ASCII
// only. For example, PosIgnoreCase("LO", "hello") returns 4.
int PosIgnoreCase(std::string_view subText, std::string_view text) {
  if (subText.empty() || subText.size() > text.size()) return 0;
  auto found = std::search(text.begin(), text.end(), subText.begin(), subText.end(),
                           [](char x, char y) { return ToUpperAscii(x) == ToUpperAscii(y); });
  return found == text.end() ? 0 : static_cast<int>(found - text.begin()) + 1;
}

// Searches leftwards from `from`, clamped to the last index, so a `from` beyond the end searches
// the whole text. For example, ("a/b/c", 99, '/') gives 3.
std::optional<size_t> FindCharBackward(std::string_view text, size_t from, char ch) {
  if (text.empty()) return std::nullopt;
  size_t found = text.rfind(ch, std::min(from, text.size() - 1));
  if (found == std::string_view::npos) return std::nullopt;
  return found;
}

bool HasCharBackward(std::string_view text, size_t from, char ch) { return FindCharBackward(text, from, ch).has_value(); }

// Bytes are read as Latin-1, so the lead and continuation bytes of UTF-8 letters are not folded.
// 0xD7 is skipped because it is the multiplication sign, not a letter.
char CaseFoldChar(char byte) {
  auto c = static_cast<unsigned char>(byte);
  // Latin-1 upper-case letters fold to their lower-case forms, 0x20 further on.
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char>(c + 32);
  return byte;
}

bool IsLetterOrDigitChar(char byte) {
  auto c = static_cast<unsigned char>(byte);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Latin-1 letters: ª µ º and À..ÿ except × and ÷.
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Width is measured in code points through Utf8Length, while each padChar adds one byte. Text
// already at or past the width comes back unchanged. For example, PadLeft("7", 3, '0') gives
// "007".
std::string PadLeft(std::string_view text, size_t width, char padChar) {
  size_t length = Utf8Length(text);
  return length >= width ? std::string(text) : std::string(width - length, padChar) + std::string(text);
}

std::string PadRight(std::string_view text, size_t width, char padChar) {
  size_t length = Utf8Length(text);
  return length >= width ? std::string(text) : std::string(text) + std::string(width - length, padChar);
}

std::string ReplaceChar(std::string_view text, char oldChar, char newChar) {
  std::string result(text);
  std::replace(result.begin(), result.end(), oldChar, newChar);
  return result;
}

// A count beyond the length yields an empty string instead of underflowing the size.
std::string DropLastChars(std::string_view text, size_t count) {
  return std::string(text.substr(0, text.size() - std::min(count, text.size())));
}

// Removes the token and its separator from text in place. For example, text "a.b.c" with "."
// returns "a" and leaves "b.c". With no separator found, or an empty separator, it returns the
// whole text and empties it, which ends a tokenising loop.
std::string StrToken(std::string& text, std::string_view separator) {
  size_t found = separator.empty() ? std::string::npos : text.find(separator);
  if (found == std::string::npos) return std::exchange(text, std::string());
  std::string token = text.substr(0, found);
  text.erase(0, found + separator.size());
  return token;
}

size_t CountChar(std::string_view text, char ch) { return static_cast<size_t>(std::count(text.begin(), text.end(), ch)); }

// Each "%" takes the next argument in order, and there is no escape, so "%%" takes two. For
// example, "% to %%.log" with {"x", "/var/log/", "app"} gives "x to /var/log/app.log". More than
// 31 arguments raise EPelkException.
std::string FormatTextArgs(std::string_view format, const StringArray& arguments) {
  if (arguments.size() > 31) throw EPelkException("FormatText: too many arguments");
  std::string result;
  // The reservation is only a size guess; the result grows past it when arguments are longer.
  result.reserve(format.size() + 16 * arguments.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      result += format[i];
    } else if (next < arguments.size()) {
      result += arguments[next++];
    } else {
      result.append(format.substr(i + 1));  // arguments used up: this "%" goes, the rest stays
      break;
    }
  }
  return result;
}

// Both the unique check and the exclude check match exactly and case-sensitively. Returns whether
// text was appended.
bool StringArrayHelper::Add(const std::string& text, bool unique, const StringArray& exclude) {
  if ((unique && Contains(text)) || std::find(exclude.begin(), exclude.end(), text) != exclude.end()) return false;
  items_.push_back(text);
  return true;
}

bool StringArrayHelper::Contains(std::string_view text) const { return IndexOf(text) >= 0; }

int StringArrayHelper::IndexOf(std::string_view text) const { return StrArrayIndex(text, items_, true); }

// With `all`, every exact match goes; otherwise only the first one does. Returns true when
// anything was removed.
bool StringArrayHelper::Remove(std::string_view text, bool all) {
  size_t before = items_.size();
  if (all) {
    std::erase(items_, text);
  } else if (int index = IndexOf(text); index >= 0) {
    items_.erase(items_.begin() + index);
  }
  return items_.size() < before;
}

// Every occurrence of each value is erased. The list is returned for chaining.
StringArray& StringArrayHelper::RemoveAll(const StringArray& values) {
  for (const std::string& value : values) std::erase(items_, value);
  return items_;
}

StringArray& StringArrayHelper::RemoveValues(const StringArray& values) { return RemoveAll(values); }

// Keeps this list's order and duplicates: items ["a", "a"] with other ["a"] give ["a", "a"].
StringArray StringArrayHelper::Intersect(const StringArray& other) const {
  StringArray result;
  for (const std::string& item : items_)
    if (std::find(other.begin(), other.end(), item) != other.end()) result.push_back(item);
  return result;
}

// The separator goes between items only, so an empty list gives "" and one item gives that item
// alone.
std::string JoinTexts(const StringArray& items, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) joined += separator;
    joined += items[i];
  }
  return joined;
}

std::string StringArrayHelper::Join(std::string_view separator) const { return JoinTexts(items_, separator); }

void StringArrayHelper::AddStrings(const StringArray& values) { items_.insert(items_.end(), values.begin(), values.end()); }

void StringArrayHelper::AddUnique(const StringArray& values) {
  for (const std::string& value : values) Add(value, true);
}

// The file is read once per process, on the first call, and later calls return that text. The
// value is empty when the file cannot be read, for example without permission.
std::string GetBiosUuid() {
  static NoDestructor<std::string> uuid(FirstLine("/sys/class/dmi/id/product_uuid"));
  return *uuid;
}

std::string GetBiosSerialNumber() {
  static NoDestructor<std::string> serial(FirstLine("/sys/class/dmi/id/product_serial"));
  return *serial;
}

// LOGNAME is preferred over USER, and variables set to an empty value are skipped. Returns "" when
// neither has a value.
std::string GetCurrentUserName() {
  for (const char* variable : {"LOGNAME", "USER"})
    if (const char* value = std::getenv(variable); value && *value) return value;
  return std::string();
}

// Returns the part of the host name after its first dot, at most 255 bytes: "node1.corp.lan" gives
// "corp.lan". The result is empty when the name has no dot or uname fails.
std::string GetDnsDomain() {
  utsname names{};
  if (uname(&names) != 0) return std::string();
  std::string_view node = names.nodename;
  size_t dot = node.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(node.substr(dot + 1, 255));
}

// Gives "user@domain", or only the user name when there is no domain.
std::string GetUserAtDomain() {
  std::string domain = GetDnsDomain();
  return domain.empty() ? GetCurrentUserName() : GetCurrentUserName() + "@" + domain;
}

// Members compare as numbers when both parse as integers, so "10" > "9". Otherwise they compare
// byte-wise, reduced to -1, 0 or 1, so "alpha" < "beta".
int CompareVersionMember(std::string_view a, std::string_view b) {
  std::optional<int64_t> x = ParseInt64(a), y = ParseInt64(b);
  if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
  return Sign(a.compare(b));
}

// The text splits at its first "-" into a main part and a build. Main parts are compared member by
// member at dots, and a missing member counts as "0". So "1.2" equals "1.2.0", and "1.10" is
// greater than "1.9". A membersCount of 1 or more stops after that many members; below 1, all
// members are compared.
int CompareVersion(std::string_view v1, std::string_view v2, int membersCount, bool compareBuild) {
  std::string main1(v1), main2(v2);
  std::string build1 = main1, build2 = main2;
  // StrToken leaves the text after the first "-" in build1, and build1 is empty when there is no
  // "-".
  main1 = StrToken(build1, "-");
  main2 = StrToken(build2, "-");
  int result = 0;
  for (int member = 1;; ++member) {
    if (main1.empty() && main2.empty()) break;
    std::string a = StrToken(main1, "."), b = StrToken(main2, ".");
    result = CompareVersionMember(a.empty() ? "0" : a, b.empty() ? "0" : b);
    if (result != 0 || (membersCount >= 1 && member >= membersCount)) break;
  }
  // Builds count only when the main parts are equal, and a missing build counts as 0. If either
  // build is not an integer, the result stays 0. For example, "2.0-15" vs "2.0-7" gives 1.
  if (compareBuild && result == 0 && (!build1.empty() || !build2.empty())) {
    std::optional<int64_t> x = ParseInt64(build1.empty() ? "0" : build1);
    std::optional<int64_t> y = ParseInt64(build2.empty() ? "0" : build2);
    if (x && y) result = *x < *y ? -1 : *x > *y ? 1 : 0;
  }
  return result;
}

// Takes the first two characters of the first non-empty variable among LC_ALL, LC_MESSAGES and
// LANG, computed once per process. For example, "de_DE.UTF-8" gives "de", and the result is empty
// when none is set.
const std::string& DefaultLanguage() {
  static NoDestructor<std::string> language([] {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* value = std::getenv(variable); value && *value) return std::string(value).substr(0, 2);
    return std::string();
  }());
  return *language;
}

}  // namespace rz
