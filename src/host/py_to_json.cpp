// Writes Python objects as JSON text, step for step as the variant conversion does.
#include "host/py_to_json.h"

#include <cstring>

#include "common/json_writer.h"
#include "host/errors.h"
#include "host/py_convert.h"

namespace rz::py {
namespace {

void AppendUtf8(std::string& out, Py_UCS4 c) {
  if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// A str as a JSON string, encoded to UTF-8 from its own storage (no UTF-8 copy is cached in the
// caller's object). A lone surrogate has no UTF-8 form: the same error the UTF-8 encoder raises.
void AppendStr(std::string& out, PyObject* str) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const void* data = PyUnicode_DATA(str);
  if (PyUnicode_IS_ASCII(str)) {
    AppendJsonString(out, std::string_view(static_cast<const char*>(data), static_cast<size_t>(length)));
    return;
  }
  int kind = PyUnicode_KIND(str);
  out.push_back('"');
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      char byte = static_cast<char>(c);
      AppendJsonStringContent(out, std::string_view(&byte, 1));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Py_ssize_t size = 0;
      if (!PyUnicode_AsUTF8AndSize(str, &size)) throw EPythonErrorAlreadySet();
    } else {
      AppendUtf8(out, c);
    }
  }
  out.push_back('"');
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Never fails: what cannot be converted is written as the object's text.
  void Write(PyObject* object) {
    size_t mark = out_.size();
    try {
      WriteSteps(object);
      if (!PyErr_Occurred()) return;
    } catch (const ETooDeep&) {
      if (RecursionGuard::Depth() > 0) throw;
    } catch (const std::exception&) {
    }
    out_.resize(mark);
    PrintPendingError();
    AppendJsonString(out_, ObjectText(object));
  }

 private:
  void WriteSteps(PyObject* object) {
    if (!object || object == Py_None) {
      out_.append("null");
      return;
    }
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyUnicode_Type) return AppendStr(out_, object);
    if (type == &PyLong_Type) {
      long long value = PyLong_AsLongLong(object);
      if (value == -1 && PyErr_Occurred()) throw EPythonErrorAlreadySet();
      return AppendJsonInteger(out_, value);
    }
    if (type == &PyFloat_Type) return AppendJsonDouble(out_, PyFloat_AS_DOUBLE(object));
    if (type == &PyBool_Type) {
      out_.append(object == Py_True ? "true" : "false");
      return;
    }
    RecursionGuard guard;
    if (PyList_Check(object) || PyTuple_Check(object)) return WriteSequence(object);
    if (PyDict_Check(object)) return WriteDict(object);
    if (!IsPlainScalar(object)) {
      if (PyRef dict = AsDictOf(object)) return WriteDict(dict.get());
    }
    AppendVariantJson(out_, EnginePyToVariant(object));
  }

  void WriteSequence(PyObject* sequence) {
    bool isList = PyList_Check(sequence);
    out_.push_back('[');
    for (Py_ssize_t i = 0; i < (isList ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence)); ++i) {
      if (i) out_.push_back(',');
      PyRef item = PyRef::Borrow(isList ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
      Write(item.get());
      if (PyErr_Occurred()) throw EPythonErrorAlreadySet();
    }
    out_.push_back(']');
  }

  void WriteDict(PyObject* dict) {
    // Keys that are not str may share their text with another key ({1: a, "1": b}); the
    // document keeps one member for both, so such dicts go through the document.
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return AppendVariantJson(out_, DictToVariant(dict));
    }
    out_.push_back('{');
    position = 0;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (PyUnicode_GET_LENGTH(key) == 0) throw EPelkException("Empty member name");
      PyRef heldKey = PyRef::Borrow(key), heldValue = PyRef::Borrow(value);
      if (!first) out_.push_back(',');
      first = false;
      AppendStr(out_, heldKey.get());
      out_.push_back(':');
      Write(heldValue.get());
    }
    out_.push_back('}');
  }

  std::string& out_;
};

}  // namespace

void AppendPyObjectJson(std::string& out, PyObject* object) { Writer(out).Write(object); }

PyRef PyObjectToJsonStr(PyObject* object) {
  // The text is built in a buffer kept per thread, so that small documents allocate nothing but
  // their result; a conversion that runs Python code which writes JSON again gets its own.
  struct Buffer {
    std::string text;
    bool busy = false;
  };
  thread_local Buffer shared;
  Buffer local;
  Buffer& buffer = shared.busy ? local : shared;
  buffer.busy = true;
  buffer.text.clear();
  struct Release {
    Buffer& buffer;
    ~Release() {
      buffer.busy = false;
      if (buffer.text.capacity() > (4u << 20)) buffer.text = std::string();  // keep no huge buffer
    }
  } release{buffer};
  AppendPyObjectJson(buffer.text, object);
  const std::string& text = buffer.text;
  if (IsAscii(text)) {
    PyRef str = PyRef::Steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    if (!str) throw EPythonErrorAlreadySet();
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }
  // Bytes values may hold text that is not UTF-8: those bytes are replaced, never fatal.
  PyRef str = PyRef::Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!str) throw EPythonErrorAlreadySet();
  return str;
}

}  // namespace rz::py
