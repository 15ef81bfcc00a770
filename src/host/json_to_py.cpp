// Walks the parser's tape into Python objects.
#include "host/json_to_py.h"

#include "common/json_reader.h"
#include "host/errors.h"

namespace rz::py {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using rz::Unwrap;

PyObject* NewStr(std::string_view text) {
  // The parser has validated the UTF-8 already.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

PyObject* ToPy(element value) {
  switch (value.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array array = Unwrap(value.get_array());
      PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (element item : array) {
        PyObject* converted = ToPy(item);
        if (!converted) return nullptr;
        PyList_SET_ITEM(list.get(), i++, converted);
      }
      return list.release();
    }
    case element_type::OBJECT: {
      PyRef dict = PyRef::Steal(PyDict_New());
      if (!dict) return nullptr;
      for (simdjson::dom::key_value_pair member : Unwrap(value.get_object())) {
        PyRef key = PyRef::Steal(NewStr(member.key));
        PyRef item = PyRef::Steal(key ? ToPy(member.value) : nullptr);
        if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    case element_type::INT64:
      return PyLong_FromLongLong(Unwrap(value.get_int64()));
    case element_type::UINT64:
      // Beyond the signed 64-bit range the document keeps a double.
      return PyFloat_FromDouble(static_cast<double>(Unwrap(value.get_uint64())));
    case element_type::DOUBLE:
      return PyFloat_FromDouble(Unwrap(value.get_double()));
    case element_type::STRING:
      return NewStr(Unwrap(value.get_string()));
    case element_type::BOOL:
      return PyBool_FromLong(Unwrap(value.get_bool()));
    case element_type::NULL_VALUE:
      break;
  }
  return NewRef(Py_None);
}

}  // namespace

PyRef JsonTextToPyObject(std::string_view json) {
  element root = ParseJsonElement(json);
  PyRef result = PyRef::Steal(ToPy(root));
  if (!result) throw EPythonErrorAlreadySet();
  return result;
}

}  // namespace rz::py
