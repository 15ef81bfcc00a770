// How every pyldap type's members and initialisers meet Python: getters, setters and methods run
// guarded, a failure of ours becoming Exception("Exception occured: <message>"); initialisers
// report failures without that prefix.
#pragma once

#include <memory>

#include "common/no_destructor.h"
#include "host/errors.h"
#include "host/python.h"
#include "host/type_builder.h"

namespace rz::pyldap {

inline constexpr char kMemberFailurePrefix[] = "Exception occured: ";

// Sets the Python error for the exception being handled by a member, through the one boundary:
// Python's own errors and the errors we raise as a given Python type pass unchanged; our failures
// get the prefix.
inline void SetMemberError() {
  py::SetPythonErrorFromCurrentException(PyExc_Exception, kMemberFailurePrefix);
}

// Runs a member's or slot's work: a failure sets the member error and gives `failed`.
template <class Result, class Work>
Result MemberGuarded(Result failed, Work&& work) {
  return py::GuardedWith(failed, [] { SetMemberError(); }, std::forward<Work>(work));
}

// PyGetSetDef getter: Get(self) returns a new reference.
template <PyObject* (*Get)(PyObject*)>
PyObject* Getter(PyObject* self, void*) {
  return MemberGuarded<PyObject*>(nullptr, [&] { return Get(self); });
}

// PyGetSetDef setter: Set(self, value) with a borrowed value; deleting an attribute is refused.
template <void (*Set)(PyObject*, PyObject*)>
int Setter(PyObject* self, PyObject* value, void*) {
  return MemberGuarded(-1, [&] {
    if (!value) throw py::EPythonRaise(PyExc_AttributeError, "cannot delete this attribute");
    Set(self, value);
    return 0;
  });
}

// A method with METH_VARARGS | METH_KEYWORDS: Work(self, args, kwargs) returns a new reference.
template <PyObject* (*Work)(PyObject*, PyObject*, PyObject*)>
PyObject* Method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return MemberGuarded<PyObject*>(nullptr, [&] { return Work(self, args, kwargs); });
}

// A slot returning a new reference (repr, str), guarded like a getter.
template <PyObject* (*Work)(PyObject*)>
PyObject* GuardedSlot(PyObject* self) {
  return Getter<Work>(self, nullptr);
}

// tp_init: the interpreter's argument errors, our refusals with their own type, other failures
// as Exception with their message.
template <void (*Init)(PyObject*, PyObject*, PyObject*)>
int Initialiser(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::GuardedWith(
      -1, [] { py::SetPythonErrorFromCurrentException(PyExc_Exception); },
      [&] {
        Init(self, args, kwargs);
        return 0;
      });
}

// A new instance of a type built for `Native`, sharing `native`.
template <class Native>
py::PyRef NewInstance(NoDestructor<py::PyRef>& type, std::shared_ptr<Native> native) {
  auto* typeObject = reinterpret_cast<PyTypeObject*>(type->get());
  py::PyRef object = py::PyRef::Steal(py::Checked(py::NativeInstance<Native>::New(typeObject, nullptr, nullptr)));
  py::NativeInstance<Native>::From(object.get())->native = std::move(native);
  return object;
}

// A slot function as PyType_Slot takes it.
inline void* Slot(auto function) { return reinterpret_cast<void*>(function); }

}  // namespace rz::pyldap
