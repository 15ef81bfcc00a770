// JSON text straight to Python objects, as a parsed document converted with strings as str.
#pragma once

#include <string_view>

#include "host/py_ref.h"

namespace rz::py {

// The same objects that parsing into a JSON document and converting it with strings as str
// gives (objects dicts, arrays lists, later duplicate names replacing earlier values in the first
// one's place), without building the document in between; but numbers as Python's json reads
// them, where a document keeps a double: integers of any size as int, decimals past the double
// range as infinities. Throws EJsonParseError.
PyRef JsonTextToPyObject(std::string_view json);

}  // namespace rz::py
