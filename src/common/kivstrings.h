// Small text, list, identity and version helpers used across the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace rz {

using StringArray = std::vector<std::string>;

// Comparison and search (byte-wise; "case-insensitive" folds ASCII letters).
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

// Shaping.
std::string JoinTexts(const StringArray& items, std::string_view separator);
std::string PadLeft(std::string_view text, size_t width, char padChar = ' ');   // width in characters
std::string PadRight(std::string_view text, size_t width, char padChar = ' ');
std::string ReplaceChar(std::string_view text, char oldChar, char newChar);
std::string DropLastChars(std::string_view text, size_t count);
// The part before the first `separator`, leaving the rest in `text`; all of it when absent.
std::string StrToken(std::string& text, std::string_view separator);
size_t CountChar(std::string_view text, char ch);

// Each "%" replaced in turn by the next argument; a "%" beyond the arguments is dropped. At most
// 31 arguments.
std::string FormatTextArgs(std::string_view format, const StringArray& arguments);
template <class... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  auto text = [](const auto& value) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>)
      return std::to_string(value);
    else
      return std::string(value);
  };
  return FormatTextArgs(format, StringArray{text(args)...});
}

// The list methods, on a list held by reference and changed in place.
class StringArrayHelper {
 public:
  explicit StringArrayHelper(StringArray& items) : items_(items) {}
  bool Add(const std::string& text, bool unique = false, const StringArray& exclude = {});
  bool Contains(std::string_view text) const;
  int IndexOf(std::string_view text) const;
  bool Remove(std::string_view text, bool all = false);
  StringArray& RemoveAll(const StringArray& values);
  StringArray& RemoveValues(const StringArray& values = {""});
  StringArray Intersect(const StringArray& other) const;
  std::string Join(std::string_view separator) const;
  void AddStrings(const StringArray& values);
  void AddUnique(const StringArray& values);

 private:
  StringArray& items_;
};

// Identity of the machine and the user.
std::string GetBiosUuid();
std::string GetBiosSerialNumber();
std::string GetCurrentUserName();  // $LOGNAME, else $USER, else ""
std::string GetDnsDomain();        // the node name after its first "."
std::string GetUserAtDomain();

// One member of a dotted version against another: by value when both read as 64-bit decimal
// integers, otherwise as bytes (unsigned, a prefix first). Negative, 0 or positive.
int CompareVersionMember(std::string_view a, std::string_view b);

// Dotted versions with an optional "-build": negative, 0 or positive as v1 is lower, equal, higher.
int CompareVersion(std::string_view v1, std::string_view v2, int membersCount = 0, bool compareBuild = false);

// The two-letter language of $LC_ALL, $LC_MESSAGES or $LANG, read once.
const std::string& DefaultLanguage();

}  // namespace rz
