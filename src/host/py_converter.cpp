// Argument and result converters of the Python-facing functions.
#include "host/py_converter.h"

#include <algorithm>

#include "host/args.h"
#include "host/module_builder.h"
#include "host/py_convert.h"

namespace rz::py {
namespace {

[[noreturn]] void RangeCheckError() { throw EPelkException("Range check error"); }

template <class Item, class Convert>
PyRef ListOf(const std::vector<Item>& items, bool noneWhenEmpty, Convert&& convert) {
  // An empty vector gives None only when asked; otherwise it gives an empty list.
  if (items.empty() && noneWhenEmpty) return PyRef::Borrow(Py_None);
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) throw EPythonError("Could not create a new list object");
  for (size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), convert(items[i]).release());
  return list;
}

PyRef Made(PyObject* object) {
  // A null object means the creating call failed with its error still pending, which the exception
  // carries.
  if (!object) throw EPythonErrorAlreadySet();
  return PyRef::Steal(object);
}

// The items of a list or tuple, each read by `item`; no object or None gives no item.
std::vector<std::string> ArrayFromPy(PyObject* object, std::string (*item)(PyObject*)) {
  std::vector<std::string> texts;
  if (!object || object == Py_None) return texts;
  // List and tuple, including their subclasses, are the only types accepted, and
  // PySequence_Fast_GET_SIZE and PySequence_Fast_GET_ITEM are valid only for those two.
  if (!PyList_Check(object) && !PyTuple_Check(object)) throw EInvalidArgument("Invalid value for list argument");
  Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
  texts.reserve(static_cast<size_t>(count));
  // Each item is a borrowed reference handed to `item`, which may throw and abandon the partly
  // filled vector.
  for (Py_ssize_t i = 0; i < count; ++i) texts.push_back(item(PySequence_Fast_GET_ITEM(object, i)));
  return texts;
}

}  // namespace

// StrFromUtf8's reference is released and owned again by Made, so a null result becomes
// EPythonErrorAlreadySet.
PyRef StringToPy(std::string_view utf8) { return Made(StrFromUtf8(utf8).release()); }

PyRef IntegerToPy(int32_t value) { return Made(PyLong_FromLong(value)); }

PyRef BooleanToPy(bool value) { return PyRef::Borrow(value ? Py_True : Py_False); }

PyRef StringArrayToPy(const std::vector<std::string>& texts, bool noneWhenEmpty) {
  return ListOf(texts, noneWhenEmpty, [](const std::string& text) { return StringToPy(text); });
}

PyRef RawUtf8ArrayToPy(const std::vector<std::string>& texts, bool noneWhenEmpty) {
  return StringArrayToPy(texts, noneWhenEmpty);
}

PyRef Int64ArrayToPy(const std::vector<int64_t>& values, bool noneWhenEmpty) {
  return ListOf(values, noneWhenEmpty, [](int64_t value) {
    // Values are stored as int64 but must fit in int32; for example, 2147483648 fails with "Range
    // check error".
    if (value < INT32_MIN || value > INT32_MAX) RangeCheckError();
    return Made(PyLong_FromLongLong(value));
  });
}

PyRef VariantToPy(const Variant& value) { return VariantToPyObject(value, true); }

PyRef DocVariantToPy(const JsonDoc* doc, bool stringsAsStr) { return DocVariantToPyObject(doc, stringsAsStr); }

PyRef DateTimeToPy(DateTimeValue value) { return VariantToPy(Variant::DateTime(value)); }

PyRef KeyValueArgsToPy(std::span<const TaggedArg> arguments) { return KeyValueDict(arguments, EngineTaggedToPy); }

std::string StringFromPy(PyObject* object) {
  const char* text = nullptr;
  // "z" refuses anything but str and None, and a str holding a zero character, which a C text
  // cannot carry whole.
  if (!object || !PyArg_Parse(object, "z:StringFromPy", &text)) {
    PyErr_Clear();
    throw EInvalidArgument("Invalid value for str argument");
  }
  // None leaves text null and gives the same empty string as "".
  return text ? std::string(text) : std::string();
}

std::vector<std::string> StringArrayFromPy(PyObject* object) { return ArrayFromPy(object, StringFromPy); }

std::string PathFromPy(PyObject* object) {
  if (object && PyUnicode_Check(object)) {
    // A str with a UTF-8 form is passed through PathArg; its conversion failure is cleared before
    // StringFromPy is tried.
    if (std::optional<std::string> text = Utf8IfStr(object)) return PathArg(std::move(*text));
    PyErr_Clear();  // no UTF-8 form: refused below as any other text the conversion cannot take
  }
  // Non-str objects, and str objects that PathArg could not take, are accepted or refused by
  // StringFromPy's own rules.
  return StringFromPy(object);
}

std::vector<std::string> PathArrayFromPy(PyObject* object) { return ArrayFromPy(object, PathFromPy); }

std::vector<std::string> RawUtf8ArrayFromPy(PyObject* object) { return StringArrayFromPy(object); }

std::vector<int64_t> Int64ArrayFromPy(PyObject* object) {
  std::vector<int64_t> values;
  if (!object || object == Py_None) return values;
  // Only a list is accepted here, not a tuple, unlike ArrayFromPy.
  if (!PyList_Check(object)) throw EInvalidArgument("Invalid value for LdapClientEntry argument");
  // Each item must be an int within the int32 range, by IntegerFromPy.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) values.push_back(IntegerFromPy(PyList_GET_ITEM(object, i)));
  return values;
}

int32_t IntegerFromPy(PyObject* object) {
  if (!object || !PyLong_Check(object)) throw EInvalidArgument("Invalid value for int argument");
  long long value = PyLong_AsLongLong(object);
  // An int beyond long long sets OverflowError; it is cleared and reported as a range check error
  // instead.
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    RangeCheckError();
  }
  if (value < INT32_MIN || value > INT32_MAX) RangeCheckError();
  return static_cast<int32_t>(value);
}

bool BooleanFromPy(PyObject* object) {
  // Any object is tested by truthiness; an error from its __bool__ is cleared, and the result is
  // false.
  int result = object ? PyObject_IsTrue(object) : 0;
  if (result < 0) ClearPendingError();
  return result == 1;
}

Variant VariantFromPy(PyObject* object) {
  // An exact datetime is converted by DateTimeFromPy before the engine rules are tried.
  if (IsExactDateTime(object)) return Variant::DateTime(DateTimeFromPy(object));
  return EnginePyToVariant(object);
}

bool StringInArray(std::string_view text, const std::vector<std::string>& texts) {
  // The match is exact: case-sensitive, byte for byte.
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string ArgToKeyString(const TaggedArg& argument) { return VarRecToKeyName(argument); }

}  // namespace rz::py
