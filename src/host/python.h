// The one place that includes Python.h, and the differences between CPython versions we support.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the layout of an int, part of Python.h from 3.11 on
#endif

namespace rz::py {

// Writes CPython's legacy global flag variables as the module start-up prescribes. They are only
// read while an interpreter initialises, and 3.12 deprecated them, so this is kept in one place.
inline void WriteInterpreterFlags() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  Py_NoUserSiteDirectory = 1;
  Py_IsolatedFlag = 1;
  Py_DontWriteBytecodeFlag = 1;
  Py_DebugFlag = 0;
  Py_VerboseFlag = 0;
  Py_InteractiveFlag = 0;
  Py_OptimizeFlag = 0;
  Py_NoSiteFlag = 0;
  Py_FrozenFlag = 0;
  Py_IgnoreEnvironmentFlag = 0;
  Py_UnbufferedStdioFlag = 0;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Whether the running thread's interpreter is the process's main interpreter, not a
// sub-interpreter. PyInterpreterState_Get is public from 3.9 on.
inline bool IsMainInterpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
  return _PyInterpreterState_Get() == PyInterpreterState_Main();
#endif
}

// The slot of a module initialised in two phases that has the interpreter refuse it in an isolated
// sub-interpreter (3.12 on). Before 3.12 it is the table's end, so put it last.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr PyModuleDef_Slot kOneInterpreterOnlySlot = {Py_mod_multiple_interpreters,
                                                              Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
inline constexpr PyModuleDef_Slot kOneInterpreterOnlySlot = {0, nullptr};
#endif

// Whether the interpreter has begun to finalise (public from 3.13 on).
inline bool InterpreterFinalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Whether this thread holds the interpreter lock, its thread state current: the one test of
// whether code of ours may still touch Python. Every destructor of the Python layer that calls the
// Python API asks it first (PyRef, DictPairs, BufferArg, RecursionGuard), because at
// exit the interpreter ends a daemon thread that asks for its lock back by a forced unwind
// (common/forced_unwind.h), and Python code that a call of ours runs (a conversion's __str__, a
// callback) asks for it wherever it gives it up: the unwind then runs the destructors of every
// frame of ours above that code, on a thread that holds nothing, while the finalising thread tears
// the objects down. Such a destructor leaves Python alone: the references it would drop are
// abandoned with the interpreter. A catch does not ask: the forced unwind passes every catch of
// ours untouched, and any other exception is caught with the lock held (the lock-free window takes
// it back on every path, gil.h), as in errors.cpp and py_convert.h's OrFallback.
// PyGILState_Check is no such test: it answers yes for every thread once the process has made a
// sub-interpreter, and once the finalisation has deleted its thread-local key (before 3.12). From
// 3.12 on the current thread state is the thread's own, null while it waits for the lock. Before,
// it is the lock holder's, compared with this thread's own (by address only: the holder's may
// already be freed by the finalisation); that takes three calls, so it is asked only while the
// interpreter finalises, the one time a thread is ended: before, no code of ours touches Python
// without the lock. This runs for every reference dropped: one call on the common path.
inline bool ThisThreadHoldsTheInterpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  if (!InterpreterFinalising()) return true;
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder && holder == PyGILState_GetThisThreadState();
#endif
}

// Pauses the cyclic garbage collector while a large tree of new objects is built that holds no
// cycle (a parsed JSON document): the collector would otherwise traverse the growing tree over
// and over. The previous state comes back at the end, so a collector the host switched off
// stays off. PyGC_Disable appeared in 3.10; older interpreters build with the collector on.
class GcPause {
 public:
#if PY_VERSION_HEX >= 0x030A0000
  GcPause() noexcept : wasEnabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (wasEnabled_ && ThisThreadHoldsTheInterpreter()) PyGC_Enable();
  }
#else
  GcPause() noexcept {}
#endif
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  [[maybe_unused]] int wasEnabled_ = 0;
};

// Takes the pending error out of the indicator as one normalised exception object (a new
// reference, its traceback attached), or null when none is pending. PyErr_Fetch is deprecated
// from 3.12 on, which has PyErr_GetRaisedException instead.
inline PyObject* TakePendingException() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

// Puts an exception taken by TakePendingException back as the pending error (steals it).
inline void RestorePendingException(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  if (!exception) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// A new empty dict with room for `count` items without growing. _PyDict_NewPresized is outside
// the stable API; the versions we build for all export it, and later ones get a plain dict.
inline PyObject* NewDictForItems(Py_ssize_t count) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(count);
#else
  (void)count;
  return PyDict_New();
#endif
}

// The value of an exact int of at most two internal digits (below 2^60 in magnitude before 3.12,
// compact ones from 3.12 on), read from the object itself; false for the others, which go
// through PyLong_AsLongLongAndOverflow. Most ints a conversion meets are such.
inline bool SmallIntValue(PyObject* number, long long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyLongObject* object = reinterpret_cast<PyLongObject*>(number);
  if (!PyUnstable_Long_IsCompact(object)) return false;
  value = static_cast<long long>(PyUnstable_Long_CompactValue(object));
  return true;
#else
  Py_ssize_t size = Py_SIZE(number);
  const digit* digits = reinterpret_cast<PyLongObject*>(number)->ob_digit;
  switch (size) {
    case 0: value = 0; return true;
    case 1: value = digits[0]; return true;
    case -1: value = -static_cast<long long>(digits[0]); return true;
    case 2: value = digits[0] | static_cast<long long>(digits[1]) << PyLong_SHIFT; return true;
    case -2: value = -(digits[0] | static_cast<long long>(digits[1]) << PyLong_SHIFT); return true;
    default: return false;
  }
#endif
}

// A new reference to the object (Py_NewRef appeared in 3.10).
inline PyObject* NewRef(PyObject* object) {
  Py_INCREF(object);
  return object;
}

}  // namespace rz::py
