// Shaping texts: joining, padding, replacing, cutting, and the "%" formatter of messages.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/text/string_array.h"
#include "common/text/text_numbers.h"

namespace rz {

std::string JoinTexts(const StringArray& items, std::string_view separator);
std::string PadLeft(std::string_view text, size_t width, char padChar = ' ');   // width in characters
std::string PadRight(std::string_view text, size_t width, char padChar = ' ');
std::string ReplaceChar(std::string_view text, char oldChar, char newChar);
std::string DropLastChars(std::string_view text, size_t count);
// The part before the first `separator`, leaving the rest in `text`; all of it when absent.
std::string StrToken(std::string& text, std::string_view separator);

// Each "%" replaced in turn by the next argument; a "%" beyond the arguments is dropped. At most
// 31 arguments.
std::string FormatTextArgs(std::string_view format, const StringArray& arguments);
template <class... Args>
std::string FormatText(std::string_view format, const Args&... args) {
  auto text = [](const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_floating_point_v<Value>)
      return FormatFixed(static_cast<double>(value), 6);  // std::to_string's "%f", whatever LC_NUMERIC says
    else if constexpr (std::is_arithmetic_v<Value>)
      return std::to_string(value);
    else
      return std::string(value);
  };
  return FormatTextArgs(format, StringArray{text(args)...});
}

}  // namespace rz
