// New references for the plain results of the main functions.
#pragma once

#include <string_view>

#include "host/errors.h"
#include "host/module_builder.h"

namespace rz::module {

// Copies the bytes of the view into a new Python bytes object; the size is cast to Py_ssize_t
// because the C API takes a signed length.
inline PyObject* BytesResult(std::string_view data) {
  return py::Checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

inline PyObject* StrResult(std::string_view utf8) { return py::Checked(py::StrFromUtf8(utf8).release()); }

// Py_None, Py_True and Py_False are shared singletons, so these results take a new reference
// instead of creating an object.
inline PyObject* NoneResult() { return py::NewRef(Py_None); }

inline PyObject* BoolResult(bool value) { return py::NewRef(value ? Py_True : Py_False); }

// A dict filled in key order.
class DictBuilder {
 public:
  DictBuilder() : dict_(py::PyRef::Steal(py::Checked(PyDict_New()))) {}
  DictBuilder& Add(const char* key, py::PyRef value) {
    // A null value means the conversion that made it failed with a Python error already set, so it
    // takes the same exception path as a failed insert. A key already present is replaced.
    if (!value || PyDict_SetItemString(dict_.get(), key, value.get()) < 0) throw py::EPythonErrorAlreadySet();
    return *this;
  }
  DictBuilder& Text(const char* key, std::string_view text) { return Add(key, py::StrFromUtf8(text)); }
  // A text that keeps lone surrogates (see py::StrFromWtf8).
  DictBuilder& Wtf8Text(const char* key, std::string_view text) { return Add(key, py::StrFromWtf8(text)); }
  DictBuilder& Int(const char* key, long long value) {
    return Add(key, py::PyRef::Steal(PyLong_FromLongLong(value)));
  }
  // Kept apart from Int so values above LLONG_MAX, such as 2^64-1, keep their value.
  DictBuilder& UInt(const char* key, unsigned long long value) {
    return Add(key, py::PyRef::Steal(PyLong_FromUnsignedLongLong(value)));
  }
  // Moves the dict out, so this is the last call in each chain that uses it.
  py::PyRef Done() { return std::move(dict_); }

 private:
  py::PyRef dict_;
};

}  // namespace rz::module
