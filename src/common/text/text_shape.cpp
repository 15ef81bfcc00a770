// Shaping texts and the "%" formatter.
#include "common/text/text_shape.h"

#include <algorithm>
#include <utility>

#include "common/exceptions.h"
#include "common/text/utf8.h"

namespace rz {

// The separator goes only between items, so an empty list gives "" and a single item comes back
// alone.
std::string JoinTexts(const StringArray& items, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) joined += separator;
    joined += items[i];
  }
  return joined;
}

// Width is counted in UTF-8 characters and the padding in bytes of `padChar`: "é" (2 bytes) with
// width 3 gets two pad bytes. A text already as wide as `width`, or wider, comes back unchanged.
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

// `count` is in bytes and clamped to the size, so a count beyond the text gives "".
std::string DropLastChars(std::string_view text, size_t count) {
  return std::string(text.substr(0, text.size() - std::min(count, text.size())));
}

// An empty separator counts as absent: the whole text is returned and `text` is left empty.
// Example: "a.b.c" with "." returns "a" and leaves "b.c".
std::string StrToken(std::string& text, std::string_view separator) {
  size_t found = separator.empty() ? std::string::npos : text.find(separator);
  if (found == std::string::npos) return std::exchange(text, std::string());
  std::string token = text.substr(0, found);
  text.erase(0, found + separator.size());
  return token;
}

// "%%" is no escape: each "%" takes an argument. Example: "%-%-%" with one argument "x" gives
// "x-", and then the second "%" appends the rest verbatim, giving "x--%".
std::string FormatTextArgs(std::string_view format, const StringArray& arguments) {
  if (arguments.size() > 31) throw EPelkException("FormatText: too many arguments");
  std::string result;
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

}  // namespace rz
