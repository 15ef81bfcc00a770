// Feeds arbitrary bytes to the JSON parser beneath both object models, and checks that what it
// accepts is written back to text that parses to the same value, and that a parse held meanwhile
// is left intact by the others.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_doc.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/super_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<rz::ParsedJson> held;
  std::string heldText;
  try {
    held.emplace(text);
    heldText = simdjson::to_string(held->Root());
  } catch (const rz::EJsonParseError&) {
  }
  try {
    rz::Variant value = rz::JsonDoc::ParseValue(text);
    std::string written = rz::VariantToJson(value);
    if (!(rz::JsonDoc::ParseValue(written) == value)) __builtin_trap();
  } catch (const rz::EJsonParseError&) {
  }
  if (rz::SuperObjectPtr object = rz::SuperObject::TryParse(text)) {
    std::string written = object->AsJson();
    if (rz::SuperObject::Parse(written)->AsJson() != written) __builtin_trap();
    // The same bytes as a member path: any text must be read safely.
    try {
      (void)object->O(text);
    } catch (const rz::EPelkException&) {
    }
  }
  if (held && simdjson::to_string(held->Root()) != heldText) __builtin_trap();
  return 0;
}
