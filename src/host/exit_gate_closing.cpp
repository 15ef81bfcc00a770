// The exit gate's closing, registered with the interpreter's atexit.
#include "host/exit_gate_closing.h"

#include "common/exit_gate.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/py_ref.h"

namespace rz::py {
namespace {

// Called by atexit with no arguments (METH_NOARGS), so both parameters go unused; it always
// returns None.
PyObject* CloseAtInterpreterExit(PyObject*, PyObject*) {
  CloseExitGateWithoutInterpreterLock(kExitWaitBound);
  Py_RETURN_NONE;
}

// Kept at namespace scope because the function object made from it points to this definition for
// as long as it exists.
PyMethodDef closeAtInterpreterExit = {"close_exit_gate", CloseAtInterpreterExit, METH_NOARGS,
                                      "Stops the module's lock-free calls before the process exits."};

}  // namespace

void CloseExitGateAtExit() {
  PyRef atexit = PyRef::Steal(Checked(PyImport_ImportModule("atexit")));
  PyRef closing = PyRef::Steal(Checked(PyCFunction_New(&closeAtInterpreterExit, nullptr)));
  // Held only so the result's reference is dropped; a failed register throws
  // EPythonErrorAlreadySet, leaving its Python error set.
  PyRef registered = PyRef::Steal(Checked(PyObject_CallMethod(atexit.get(), "register", "O", closing.get())));
}

}  // namespace rz::py
