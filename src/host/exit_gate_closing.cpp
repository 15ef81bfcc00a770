// The exit gate's closing, registered with the interpreter's atexit and the C library's.
#include "host/exit_gate_closing.h"

#include <chrono>
#include <cstdlib>

#include "common/exit_gate.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/py_ref.h"

namespace rz::py {
namespace {

// Stopped transfers end at their next progress check (about once a second, even on a silent
// server); the bound only matters for a call stuck where no check reaches, and keeps exit from
// hanging on it.
constexpr std::chrono::milliseconds kExitWaitBound = std::chrono::seconds(10);

PyObject* CloseAtInterpreterExit(PyObject*, PyObject*) {
  CloseExitGateWithoutInterpreterLock(kExitWaitBound);
  Py_RETURN_NONE;
}

PyMethodDef closeAtInterpreterExit = {"close_exit_gate", CloseAtInterpreterExit, METH_NOARGS,
                                      "Stops the module's lock-free calls before the process exits."};

// By then the interpreter has normally closed the gate: this waits out the same end.
void CloseAtProcessExit() { CloseExitGate(kExitWaitBound); }

}  // namespace

void CloseExitGateAtExit() {
  PyRef atexit = PyRef::Steal(Checked(PyImport_ImportModule("atexit")));
  PyRef closing = PyRef::Steal(Checked(PyCFunction_New(&closeAtInterpreterExit, nullptr)));
  PyRef registered = PyRef::Steal(Checked(PyObject_CallMethod(atexit.get(), "register", "O", closing.get())));
  if (std::atexit(CloseAtProcessExit) != 0) throw EPelkException("Unable to register the module's exit handler");
}

}  // namespace rz::py
