// Feeds arbitrary bytes to the Mustache parser and renders what parses, with the input itself as
// a partial and a helper, so that nesting, recursion and helper calls are all reached.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/values/json_doc.h"
#include "text/mustache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const rz::Variant values = rz::Variant::Document(
      rz::JsonDoc::Parse(R"({"a":[1,{"b":"<x>"},[true,null]],"s":"t","o":{"p":{"q":0}},"e":[]})"));
  rz::text::MustachePartials partials = {{"p", std::string(text)}, {"a.html", "{{#a}}{{.}}{{/a}}"}};
  rz::text::MustacheHelpers helpers = {{"H", [](const rz::Variant& value) { return value; }}};
  // Partials parsed through a cache, as the module's renderings parse them.
  static rz::text::MustacheTemplateCache cache;
  try {
    rz::text::MustacheTemplate parsed(text);
    rz::text::MustacheOptions options;
    options.partials = &partials;
    options.helpers = &helpers;
    options.cache = &cache;
    (void)parsed.Render(values, options);
    options.htmlEscape = false;
    (void)parsed.Render(values, options);
  } catch (const rz::EPelkException&) {
  }
  return 0;
}
