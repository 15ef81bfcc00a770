// Python types whose instances carry a native C++ object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/module_builder.h"
#include "host/py_ref.h"

namespace rz::py {

// The layout of an instance: the Python header, then a shared handle on the native object.
// The handle is shared so that work running without the interpreter lock can keep the object
// alive while Python drops the instance.
template <class Native>
struct NativeInstance {
  PyObject_HEAD
  std::shared_ptr<Native> native;

  static NativeInstance* From(PyObject* self) noexcept { return reinterpret_cast<NativeInstance*>(self); }

  // The native object of `self`; raises when __init__ has not made one yet.
  static Native& Of(PyObject* self) {
    Native* native = From(self)->native.get();
    if (!native) throw EPelkException("Object is not initialized");
    return *native;
  }

  static PyObject* New(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) new (&From(self)->native) std::shared_ptr<Native>();
    return self;
  }

  static void Dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    From(self)->native.~shared_ptr<Native>();
    type->tp_free(self);
    Py_DECREF(type);  // heap types hold a reference from each instance
  }
};

// Collects the members of a heap type, then builds it with PyType_FromSpec. CPython keeps
// pointers into the PyType_Spec's name and tables, so the type built owns a copy of them: the builder
// may go away at once.
class TypeBuilder {
 public:
  // `qualifiedName` is "module.Type"; `basicSize` is sizeof the instance layout.
  TypeBuilder(std::string qualifiedName, std::string doc, int basicSize);

  template <class Native>
  static TypeBuilder ForNative(std::string qualifiedName, std::string doc) {
    TypeBuilder builder(std::move(qualifiedName), std::move(doc), sizeof(NativeInstance<Native>));
    builder.Slot(Py_tp_new, reinterpret_cast<void*>(&NativeInstance<Native>::New));
    builder.Slot(Py_tp_dealloc, reinterpret_cast<void*>(&NativeInstance<Native>::Dealloc));
    return builder;
  }

  // Names and doc strings given here must live as long as the type (string literals).
  TypeBuilder& Slot(int slot, void* function);
  TypeBuilder& Method(const char* name, PyCFunction function, int flags, const char* doc);
  TypeBuilder& Method(const MethodEntry& entry) { return Method(entry.name, entry.function, entry.flags, entry.doc); }
  TypeBuilder& Property(const char* name, getter get, setter set, const char* doc);

  PyRef Build() const;

 private:
  std::string name_;
  std::string doc_;
  int basicSize_;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> properties_;
};

}  // namespace rz::py
