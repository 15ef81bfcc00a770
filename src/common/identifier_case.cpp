// snake_case and CamelCase, byte by byte over ASCII identifiers.
#include "common/identifier_case.h"

namespace rz {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII upper and lower letters are 32 apart; digits, "_" and every other byte pass through
// unchanged.
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string ToSnakeCase(std::string_view identifier) {
  std::string result;
  // This leaves room for up to one inserted "_" for every two characters.
  result.reserve(identifier.size() + identifier.size() / 2);
  bool prevLower = false, prevDigit = false, prevSeparator = false, dropped = false;
  for (size_t i = 0; i < identifier.size(); ++i) {
    char c = identifier[i];
    bool upper = IsUpper(c), lower = IsLower(c), digit = IsDigit(c), underscore = c == '_';
    // A dropped character leaves no trace itself, but its flag makes the next kept character start
    // a new word.
    if (!upper && !lower && !digit && !underscore) {
      dropped = true;
      continue;
    }
    if (i > 0 && !prevSeparator) {
      bool nextIsLower = i + 1 < identifier.size() && IsLower(identifier[i + 1]);
      // The last test splits a run of capitals before a word: in "HTTPServer", the 'S' follows a
      // capital and precedes 'e', so the result is "http_server". Digits form their own word, so
      // "v2x" gives "v_2_x".
      if (dropped || (upper && (prevLower || prevDigit)) || (lower && prevDigit) || (digit && !prevDigit) ||
          (upper && !prevLower && nextIsLower))
        result.push_back('_');
    }
    // A run of input underscores keeps only the first one, so "a__b" gives "a_b".
    if (!(underscore && prevSeparator)) result.push_back(ToLower(c));
    prevSeparator = underscore || dropped;
    prevLower = lower;
    prevDigit = digit;
    dropped = false;
  }
  return result;
}

std::string ToCamelCase(std::string_view identifier, bool capitalizeFirst) {
  std::string result;
  result.reserve(identifier.size());
  // Because prevUpper starts true, a first letter that is not capitalised is lowered, along with
  // any capitals after it: ToCamelCase("URL", false) gives "url", and with capitalizeFirst true it
  // gives "Url".
  bool capitalizeNext = capitalizeFirst, prevUpper = true;
  for (char c : identifier) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c)) {
      capitalizeNext = true;
      prevUpper = false;
      continue;
    }
    if (capitalizeNext) {
      result.push_back(ToUpper(c));
      capitalizeNext = false;
    } else if (prevUpper) {
      result.push_back(ToLower(c));
    } else {
      result.push_back(c);
    }
    prevUpper = IsUpper(c);
    // The letter after a digit is capitalised: ToCamelCase("v2beta", false) gives "v2Beta".
    if (IsDigit(c)) capitalizeNext = true;
  }
  return result;
}

}  // namespace rz
