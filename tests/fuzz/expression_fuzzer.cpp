// Feeds arbitrary bytes to the expression parser and evaluator, with every free name defined, so
// that any text ends in a value or an expression error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resolve = [](std::string_view name) -> std::optional<rz::text::ExprValue> {
    switch (name.size() % 4) {
      case 0: return rz::text::ExprValue(int64_t{7});
      case 1: return rz::text::ExprValue(2.5);
      case 2: return rz::text::ExprValue(std::string(name));
      default: return std::nullopt;
    }
  };
  try {
    rz::text::ExprValue value = rz::text::EvaluateExpression(text, resolve);
    (void)rz::text::ExprValueText(value);
  } catch (const rz::EPelkException&) {
  }
  return 0;
}
