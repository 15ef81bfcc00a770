// Feeds arbitrary bytes to the JSON parser beneath both object models, and checks that what it
// accepts is written back to text that parses to the same value, and that a parse held meanwhile
// is left intact by the others; and writes the same bytes as texts of every str layout.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/json_reader.h"
#include "common/values/json_writer.h"
#include "common/values/super_object.h"

namespace {

// A number past the double range is read as an infinity, which JSON writes as null: such a value
// cannot come back from its text, and only its other members can be compared.
bool HoldsNonFinite(const rz::Variant& value) {
  if (value.IsFloat()) return !std::isfinite(value.AsDouble());
  if (value.IsArray())
    for (const rz::Variant& item : value.Items())
      if (HoldsNonFinite(item)) return true;
  if (value.IsDocument())
    for (size_t i = 0; i < value.Doc().Count(); ++i)
      if (HoldsNonFinite(value.Doc().Value(i))) return true;
  return false;
}

// The same bytes as a text stored a character per 1, 2 or 4 bytes, written by the block writer:
// it must give what writing each character alone gives (that takes the character-by-character
// path), in every layout at least as wide as the text's.
template <class Out, class In>
void CheckUnitsContent(std::string_view bytes) {
  std::vector<In> text(bytes.size() / sizeof(In));
  if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * sizeof(In));  // an empty one has no data
  std::vector<Out> whole(rz::kEscapedRoomPerByte * text.size()), alone(rz::kEscapedRoomPerByte * text.size());
  Out* wholeEnd = rz::WriteJsonUnitsContent(whole.data(), text.data(), text.size());
  Out* aloneEnd = alone.data();
  for (size_t i = 0; i < text.size() && aloneEnd; ++i) aloneEnd = rz::WriteJsonUnitsContent(aloneEnd, &text[i], 1);
  if ((wholeEnd == nullptr) != (aloneEnd == nullptr)) __builtin_trap();
  if (wholeEnd && !std::equal(whole.data(), wholeEnd, alone.data(), aloneEnd)) __builtin_trap();
}

}  // namespace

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
    if (!HoldsNonFinite(value) && !(rz::JsonDoc::ParseValue(written) == value)) __builtin_trap();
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
  CheckUnitsContent<uint16_t, uint8_t>(text);
  CheckUnitsContent<uint16_t, uint16_t>(text);
  CheckUnitsContent<uint32_t, uint8_t>(text);
  CheckUnitsContent<uint32_t, uint16_t>(text);
  CheckUnitsContent<uint32_t, uint32_t>(text);
  return 0;
}
