// Python values for the host suites, and the reference-count check every conversion row makes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/errors.h"
#include "host/py_ref.h"

namespace rz::py::testing {

// Evaluates a Python expression in a namespace that has datetime, time, enum and a few helper
// classes (Point: as_dict gives {"x": 1}; Broken: as_dict raises; Odd: as_dict gives a list).
inline PyRef Eval(const std::string& expression) {
  static PyObject* globals = [] {
    PyObject* dict = PyDict_New();
    PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
    PyRef done = PyRef::Steal(PyRun_String(R"py(
import datetime, time, enum
class Point:
    def as_dict(self): return {"x": 1}
    def __str__(self): return "Point()"
class Broken:
    def as_dict(self): raise ValueError("no dict")
    def __str__(self): return "Broken()"
class Odd:
    def as_dict(self): return [1]
class Color(enum.IntEnum):
    RED = 1
class Text(str):
    pass
)py", Py_file_input, dict, dict));
    if (!done) PyErr_Print();
    return dict;
  }();
  PyRef value = PyRef::Steal(PyRun_String(expression.c_str(), Py_eval_input, globals, globals));
  if (!value) {
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expression;
  }
  return value;
}

inline std::string Repr(PyObject* object) {
  PyRef text = PyRef::Steal(PyObject_Repr(object));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  return utf8 ? utf8 : "<repr failed>";
}

// Fails the test when the object's reference count differs at the end of the scope from what it
// was at the start (a leak or an over-release by the code under test), or when a Python error is
// left pending.
class RefCountUnchanged {
 public:
  explicit RefCountUnchanged(PyObject* object) : object_(object), before_(object ? Py_REFCNT(object) : 0) {}
  ~RefCountUnchanged() {
    if (object_) {
      EXPECT_EQ(Py_REFCNT(object_), before_) << "reference count of " << Repr(object_);
    }
    EXPECT_FALSE(PyErr_Occurred()) << "a Python error was left set";
    PyErr_Clear();
  }

 private:
  PyObject* object_;
  Py_ssize_t before_;
};

// The message of the failure `work` throws, or "" when it throws none.
template <class Work>
std::string FailureOf(Work&& work) {
  try {
    work();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return std::string();
}

}  // namespace rz::py::testing
