// snake_case and CamelCase, byte by byte over ASCII identifiers.
#include "common/identifier_case.h"

namespace rz {
namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }
char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string ToSnakeCase(std::string_view identifier) {
  std::string result;
  result.reserve(identifier.size() + identifier.size() / 2);
  char previous = 0;  // the last character kept
  for (char c : identifier) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c) && c != '_') continue;
    bool previousIsLetter = IsUpper(previous) || IsLower(previous);
    if ((IsLower(previous) && IsUpper(c)) || (previousIsLetter && IsDigit(c))) result.push_back('_');
    result.push_back(ToLower(c));
    previous = c;
  }
  return result;
}

std::string ToCamelCase(std::string_view identifier, bool capitalizeFirst) {
  std::string result;
  result.reserve(identifier.size());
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
    if (IsDigit(c)) capitalizeNext = true;
  }
  return result;
}

}  // namespace rz
