// Python objects straight to JSON text, as converting them to a variant and writing it would.
#pragma once

#include <string>

#include "host/py_ref.h"

namespace rz::py {

// Appends the JSON of PyObjectToVariant(object) without building the variant: the same steps in
// the same order, the same fallback to the object's text for what cannot be converted.
void AppendPyObjectJson(std::string& out, PyObject* object);
// The same JSON as a new str.
PyRef PyObjectToJsonStr(PyObject* object);

}  // namespace rz::py
