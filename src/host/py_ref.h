// An owning reference to a Python object: how our code holds and drops one. A reference dropped by
// a thread that no longer holds the interpreter (one the interpreter ends at exit while Python code
// under our frames runs) is abandoned: see ThisThreadHoldsTheInterpreter. The few bare decrements
// beside it keep the same rule: a dict's held pairs (py_walker.h, which asks the same test), a
// heap type's dealloc (type_builder.h) and the pending error's parts (python.h), both run with the
// lock held, and the loader's start-up failure (loader/loader.cpp, which is not built on this layer).
#pragma once

#include <utility>

#include "host/python.h"

namespace rz::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (what most C API calls return).
  static PyRef Steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference of its own to a borrowed object.
  static PyRef Borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() {
    if (object_ && ThisThreadHoldsTheInterpreter()) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (a function result, or a C API call that steals).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // Forgets the object without touching its count: for a finalised interpreter, whose objects
  // must not be touched any more.
  void abandon() noexcept { object_ = nullptr; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace rz::py
