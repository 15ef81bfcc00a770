// Python objects straight to JSON text, as converting them to a variant and writing it would.
#pragma once

#include <string>

#include "host/py_ref.h"

namespace rz::py {

// The JSON of PyObjectToVariant(object) as a new str, without building the variant: the same
// steps in the same order, the same fallback to the object's text for what cannot be converted.
// Bytes values whose text is not UTF-8 get replacement characters.
PyRef PyObjectToJsonStr(PyObject* object);
// The same text appended as UTF-8.
void AppendPyObjectJson(std::string& out, PyObject* object);

}  // namespace rz::py
