// snake_case and CamelCase, byte by byte over ASCII identifiers.
#include "common/text/identifier_case.h"

#include "common/text/ascii.h"

namespace rz {

// Example: "parseHTTPRequest" puts "_" before H (after a lower-case letter) and before R (the last
// capital, followed by "e"), giving "parse_http_request".
std::string ToSnakeCase(std::string_view identifier) {
  std::string result;
  result.reserve(identifier.size() + identifier.size() / 2);
  bool prevLower = false, prevDigit = false, prevSeparator = false, dropped = false;
  for (size_t i = 0; i < identifier.size(); ++i) {
    char c = identifier[i];
    bool upper = IsAsciiUpper(c), lower = IsLowerAscii(c), digit = IsAsciiDigit(c), underscore = c == '_';
    if (!upper && !lower && !digit && !underscore) {
      dropped = true;
      continue;
    }
    // No "_" is inserted at the start or right after a separator; a dropped character forces one,
    // so "a-b" gives "a_b".
    if (i > 0 && !prevSeparator) {
      bool nextIsLower = i + 1 < identifier.size() && IsLowerAscii(identifier[i + 1]);
      if (dropped || (upper && (prevLower || prevDigit)) || (lower && prevDigit) || (digit && !prevDigit) ||
          (upper && !prevLower && nextIsLower))
        result.push_back('_');
    }
    // A second "_" in a row is skipped, so "a__b" gives "a_b".
    if (!(underscore && prevSeparator)) result.push_back(ToLowerAscii(c));
    prevSeparator = underscore || dropped;
    prevLower = lower;
    prevDigit = digit;
    dropped = false;
  }
  return result;
}

// prevUpper starts true and follows the input character, so capitals after a capital are lowered:
// "HTTP_server" with capitalizeFirst gives "HttpServer".
std::string ToCamelCase(std::string_view identifier, bool capitalizeFirst) {
  std::string result;
  result.reserve(identifier.size());
  bool capitalizeNext = capitalizeFirst, prevUpper = true;
  for (char c : identifier) {
    if (!IsAsciiAlnum(c)) {
      capitalizeNext = true;
      prevUpper = false;
      continue;
    }
    if (capitalizeNext) {
      result.push_back(ToUpperAscii(c));
      capitalizeNext = false;
    } else if (prevUpper) {
      result.push_back(ToLowerAscii(c));
    } else {
      result.push_back(c);
    }
    prevUpper = IsAsciiUpper(c);
    // A digit capitalises the following letter: "v2beta" with capitalizeFirst gives "V2Beta".
    if (IsAsciiDigit(c)) capitalizeNext = true;
  }
  return result;
}

}  // namespace rz
