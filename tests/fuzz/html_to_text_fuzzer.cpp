// HTML error pages from any server: the text extractor must take every byte sequence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/html_to_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text = rz::http::HtmlToText(input);
  if (input.find('<') == std::string_view::npos && text != input) __builtin_trap();
  rz::http::DecodeHtmlEntities(input);
  return 0;
}
