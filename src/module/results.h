// New references for the plain results of the main functions.
#pragma once

#include <string_view>

#include "host/errors.h"
#include "host/module_builder.h"

namespace rz::module {

inline PyObject* BytesResult(std::string_view data) {
  return py::Checked(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

inline PyObject* StrResult(std::string_view utf8) { return py::Checked(py::StrFromUtf8(utf8).release()); }

inline PyObject* NoneResult() { return py::NewRef(Py_None); }

inline PyObject* BoolResult(bool value) { return py::NewRef(value ? Py_True : Py_False); }

}  // namespace rz::module
