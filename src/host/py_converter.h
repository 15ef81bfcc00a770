// One converter per value type for the Python-facing functions: native results to new Python
// objects, Python arguments to native values. Arguments are borrowed; results are new references.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/identifier_case.h"
#include "common/values/json_doc.h"
#include "common/values/variant.h"
#include "host/errors.h"
#include "host/py_datetime.h"
#include "host/py_ref.h"
#include "host/tagged_arg.h"

namespace rz::py {

// A Python argument of the wrong type.
class EInvalidArgument : public EPyException {
 public:
  using EPyException::EPyException;
};

// Results.
PyRef StringToPy(std::string_view utf8);
PyRef IntegerToPy(int32_t value);
PyRef BooleanToPy(bool value);
PyRef StringArrayToPy(const std::vector<std::string>& texts, bool noneWhenEmpty = false);
PyRef RawUtf8ArrayToPy(const std::vector<std::string>& texts, bool noneWhenEmpty = false);
// Items outside the signed 32-bit range fail with "Range check error".
PyRef Int64ArrayToPy(const std::vector<int64_t>& values, bool noneWhenEmpty = false);
PyRef VariantToPy(const Variant& value);
PyRef DocVariantToPy(const JsonDoc* doc, bool stringsAsStr);
// A 9-tuple (year, month, day, hour, minute, second, weekday with Monday = 0, day of the year, -1).
PyRef DateTimeToPy(DateTimeValue value);
// Key, value, key, value... to a dict (Booleans as 0 or 1, documents as None).
PyRef KeyValueArgsToPy(std::span<const TaggedArg> arguments);

// Arguments.
// A str (without zero characters) or None (the empty text).
std::string StringFromPy(PyObject* object);
// A list or tuple of such items; no object or None gives an empty list.
std::vector<std::string> StringArrayFromPy(PyObject* object);
std::vector<std::string> RawUtf8ArrayFromPy(PyObject* object);
// StringFromPy and StringArrayFromPy for file names: a str holding a NUL raises ValueError, as
// every path argument does, instead of the refusal of a wrong type.
std::string PathFromPy(PyObject* object);
std::vector<std::string> PathArrayFromPy(PyObject* object);
// A list (not a tuple) of ints, each as IntegerFromPy.
std::vector<int64_t> Int64ArrayFromPy(PyObject* object);
// An int in the signed 32-bit range ("Range check error" outside it).
int32_t IntegerFromPy(PyObject* object);
// Python's truth test; an object whose test raises gives false.
bool BooleanFromPy(PyObject* object);
// An exact datetime.datetime as a date-time (to the second), else the engine's conversion.
Variant VariantFromPy(PyObject* object);

bool StringInArray(std::string_view text, const std::vector<std::string>& texts);
std::string ArgToKeyString(const TaggedArg& argument);

}  // namespace rz::py
