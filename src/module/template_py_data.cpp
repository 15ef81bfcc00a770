// Reading Python data in place for the template renderer, by the rules of the variant
// conversion: what it cannot read exactly is converted by PyObjectToVariant instead.
#include "module/template_py_data.h"

#include <algorithm>

#include "common/values/json_writer.h"
#include "host/module_builder.h"
#include "host/py_convert.h"

namespace rz::module {
namespace {

PyObject* Object(const void* value) { return static_cast<PyObject*>(const_cast<void*>(value)); }

bool HasUtf8(PyObject* str) {
  if (PyUnicode_IS_ASCII(str)) return true;
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(str, &size)) return true;
  PyErr_Clear();  // lone surrogates: left to the conversion, which refuses them
  return false;
}

// The walk below counts the nesting of containers; the conversion enters one recursion guard
// for each, so data it would refuse as too deep is left to it (see CanRead).
struct Walk {
  int depth = 0;
  int deepest = 0;
  int most;  // deeper data is left to the conversion without looking further
};

bool Readable(PyObject* object, Walk& walk);

bool ReadableScalar(PyObject* object, Walk& walk) {
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None || type == &PyBool_Type || type == &PyFloat_Type) return true;
  if (type == &PyUnicode_Type) return HasUtf8(object);
  if (type == &PyLong_Type) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(object, &overflow);
    return overflow == 0;
  }
  return Readable(object, walk);
}

bool Readable(PyObject* object, Walk& walk) {
  bool list = PyList_Check(object) || PyTuple_Check(object);
  if (!list && !PyDict_Check(object)) return false;
  if (walk.depth >= walk.most) return false;
  ++walk.depth;
  walk.deepest = std::max(walk.deepest, walk.depth);
  bool readable = true;
  if (list) {
    Py_ssize_t count = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    for (Py_ssize_t i = 0; i < count && readable; ++i) readable = ReadableScalar(items[i], walk);
  } else {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (readable && PyDict_Next(object, &position, &key, &value)) {
      readable = PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) != 0 && HasUtf8(key) &&
                 ReadableScalar(value, walk);
    }
  }
  --walk.depth;
  return readable;
}

// Whether `depth` recursion guards can be entered from here, as the conversion would enter them.
bool GuardsFit(int depth) {
  int entered = 0;
  while (entered < depth && Py_EnterRecursiveCall(" while reading template data") == 0) ++entered;
  bool fit = entered == depth;
  if (!fit) PyErr_Clear();
  for (; entered > 0; --entered) Py_LeaveRecursiveCall();
  return fit;
}

}  // namespace

bool PyTemplateData::CanRead(PyObject* data) {
  // No nesting beyond the recursion limit or our nesting bound converts; the bound also keeps this
  // walk's own stack small.
  Walk walk{.most = std::min(Py_GetRecursionLimit(), kMaxNestingDepth)};
  return ReadableScalar(data, walk) && GuardsFit(walk.deepest);
}

PyObject* PyTemplateData::KeyOf(std::string_view name) {
  // Names are views into the parsed template, so one place in it is one name.
  // Fibonacci hashing spreads the addresses of nodes allocated at regular steps.
  uint64_t spread = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name.data())) * 0x9E3779B97F4A7C15ull;
  KeySlot& slot = keys_[static_cast<size_t>(spread >> (64 - kKeySlotBits))];
  if (slot.name.data() != name.data() || slot.name.size() != name.size()) {
    py::PyRef key = py::StrFromUtf8(name);
    if (key) {
      // The dict's own key object, when it is interned, is then found by identity.
      PyObject* interned = key.release();
      PyUnicode_InternInPlace(&interned);
      key = py::PyRef::Steal(interned);
    } else {
      PyErr_Clear();  // not UTF-8: no key of readable data spells it
    }
    slot = {name, std::move(key)};
  }
  return slot.key.get();
}

const void* PyTemplateData::Member(const void* value, std::string_view name) {
  PyObject* object = Object(value);
  if (!PyDict_Check(object)) return nullptr;
  PyObject* key = KeyOf(name);
  // Keys are exact str, whose comparison cannot fail.
  return key ? PyDict_GetItemWithError(object, key) : nullptr;
}

bool PyTemplateData::Truthy(const void* value) {
  PyObject* object = Object(value);
  PyTypeObject* type = Py_TYPE(object);
  if (object == Py_None) return false;
  if (type == &PyBool_Type) return object == Py_True;
  if (type == &PyLong_Type) return PyLong_AsLongLong(object) != 0;
  if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(object) != 0;
  if (type == &PyUnicode_Type) return PyUnicode_GET_LENGTH(object) != 0;
  if (PyList_Check(object) || PyTuple_Check(object)) return PySequence_Fast_GET_SIZE(object) != 0;
  return true;  // an object, even an empty one
}

ptrdiff_t PyTemplateData::ListCount(const void* value) {
  PyObject* object = Object(value);
  return PyList_Check(object) || PyTuple_Check(object) ? PySequence_Fast_GET_SIZE(object) : -1;
}

const void* PyTemplateData::Item(const void* value, size_t index) {
  return PySequence_Fast_ITEMS(Object(value))[index];
}

bool PyTemplateData::Text(const void* value, std::string& scratch, std::string_view& text) {
  PyObject* object = Object(value);
  if (object == Py_None) return false;
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyUnicode_Type) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    text = std::string_view(utf8, static_cast<size_t>(size));
    return true;
  }
  if (type == &PyLong_Type) {
    scratch.clear();
    AppendJsonInteger(scratch, PyLong_AsLongLong(object));
  } else {
    scratch = ToVariant(value).ToText();
  }
  text = scratch;
  return true;
}

Variant PyTemplateData::ToVariant(const void* value) { return py::PyObjectToVariant(Object(value)); }

}  // namespace rz::module
