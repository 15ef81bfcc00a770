// The interpreter's finalisation and end, told to the libraries' exit phase.
#include "host/exit_phase_mark.h"

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "host/errors.h"
#include "host/gil.h"
#include "host/py_ref.h"
#include "host/python.h"

namespace rz::py {
namespace {

// threading._shutdown in our place, given the original as `original`: the interpreter calls it
// first when it finalises, and it returns once the non-daemon threads have ended; the exit
// handlers come next. Phase 1 is marked even when the join raised (a KeyboardInterrupt): the
// interpreter goes on to its exit handlers all the same.
PyObject* JoinThreadsThenMarkExit(PyObject* original, PyObject*) {
  PyObject* result = PyObject_CallObject(original, nullptr);
  MarkHostExitBegan();
  return result;
}

PyMethodDef joinThreadsThenMarkExit = {"_shutdown", JoinThreadsThenMarkExit, METH_NOARGS, nullptr};

void MarkExitOnceThreadsAreJoined() {
  PyRef threading = PyRef::Steal(PyImport_ImportModule("threading"));
  PyRef original = threading ? PyRef::Steal(PyObject_GetAttrString(threading.get(), "_shutdown")) : PyRef();
  PyRef wrapper = original ? PyRef::Steal(PyCFunction_New(&joinThreadsThenMarkExit, original.get())) : PyRef();
  if (!wrapper || PyObject_SetAttrString(threading.get(), "_shutdown", wrapper.get()) < 0) CheckPythonError();
}

}  // namespace

void FollowInterpreterExit() {
  // Called with the interpreter lock held: the import is its own serialisation.
  static bool registered = false;
  if (registered) return;
  MarkExitOnceThreadsAreJoined();
  if (Py_AtExit(MarkExitPhase) != 0) throw EPelkException("Unable to register the module's exit handler");
  SetHostFinalisingTest(&InterpreterFinalising);
  registered = true;
}

}  // namespace rz::py
