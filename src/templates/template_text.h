// Text shaping of the template helpers: camel and snake case to words, CSV, ASCII-only JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/values/json_doc.h"
#include "common/values/variant.h"

namespace rz::templates {



// The text of a value as the helpers write it: null and empty give "null".
std::string HelperText(const Variant& value);
// The value at a dotted path of member names inside an object, or null.
const Variant* ValueAtPath(const JsonDoc& object, std::string_view path);

// "HTTPServer" -> "HTTP server", "OnMyLine2" -> "On my line 2", "My_Var" -> "My - Var".
std::string UnCamelCase(std::string_view text);
// "my_var_name" -> "my var name" (only the first 256 bytes are looked at).
std::string UnSnakeCase(std::string_view text);
// JSON text with every non-ASCII character written as \uXXXX (surrogate pairs beyond U+FFFF).
std::string EscapeNonAscii(std::string_view json);
// The CSV helper: [rows, separator, column, ...]; null for another shape.
Variant CsvHelper(const Variant& value);

}  // namespace rz::templates
