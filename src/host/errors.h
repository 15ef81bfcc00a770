// Python errors as C++ exceptions, and the one boundary that turns exceptions into Python errors.
// Code that sets a Python error itself, as the C API does, unwinds to that boundary with
// EPythonErrorAlreadySet. Three entries return their error without a C++ exception: the loader,
// which fails before the core runs; the core's refusal of an interpreter the module does not serve
// (core/startup.cpp); and the fast-call wrapper, which refuses keywords in CPython's own words
// before any function runs (host/module_builder.h).
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/forced_unwind.h"
#include "host/py_ref.h"
#include "host/python.h"

namespace rz::py {

// A Python error turned into a failure of ours: the message is the error's text. When it comes
// from a pending Python exception, PythonType() names that exception's type (AttributeError...),
// so that callers can tell kinds of failure apart.
class EPythonError : public EPelkException {
 public:
  using EPelkException::EPelkException;
  EPythonError(std::string message, std::string pythonType)
      : EPelkException(std::move(message)), pythonType_(std::move(pythonType)) {}
  const std::string& PythonType() const noexcept { return pythonType_; }

 private:
  std::string pythonType_;
};

// A failure that concerns a Python value passed to us (a wrong argument type...).
class EPyException : public EPythonError {
 public:
  using EPythonError::EPythonError;
};

// A failure that must reach Python as a particular exception type (ValueError, ImportError...).
class EPythonRaise : public EPelkException {
 public:
  EPythonRaise(PyObject* type, std::string message) : EPelkException(std::move(message)), type_(type) {}
  PyObject* Type() const noexcept { return type_; }

 private:
  PyObject* type_;
};

// Unwinds to the boundary leaving the Python error that is already set exactly as it is.
class EPythonErrorAlreadySet : public std::exception {
 public:
  const char* what() const noexcept override { return "Python error already set"; }
};

// The text of the pending Python error (str() of its value, else its type name); the error stays set.
std::string PendingErrorText();

// Reports the pending Python error, and clears it, as its traceback written on sys.stderr (the
// frames' places without their source lines) and "Type: text". It never ends the process nor
// imports: the interpreter's own print ends the process for a SystemExit, from whatever thread
// printed it, and fetches a module for each source line it shows. The write runs sys.stderr's
// Python code; a failure of that code, or of the error's own __str__, ends the report quietly.
// It shows a bounded number of frames, whatever the traceback's chain holds.
void ReportPendingError();

// Reports the pending error of Python code that no caller can receive (a hook's), and clears it,
// as the interpreter reports an uncaught one: the host's own sys.excepthook receives it, which
// is how a service logs it. Only the interpreter's default hook, which imports and ends the
// process for a SystemExit, gives way to ReportPendingError; so does a failure of the host's
// hook (its SystemExit too), reported with the error it was given.
void ReportUncaughtError();

// When the pending error is not an Exception (SystemExit, KeyboardInterrupt), leaves it pending
// and unwinds to the boundary with it, so that it becomes the call's own exception: pure Python
// passes such an exception on through every `except Exception`, and so does every route of ours
// that would otherwise report a Python error or turn it into a failure of its own.
void PassOnPendingExit();

// Clears the pending error of Python code that answered a question of ours (its __bool__,
// __str__, __len__), which the rules of the question read as a plain answer; one that is not an
// Exception is passed on instead (PassOnPendingExit).
void ClearPendingError();

// The engine's error check: when a Python error is pending, reports it (ReportPendingError)
// and raises EPythonError with its text; one that is not an Exception is passed on as it is.
void CheckPythonError();

// The error check of the object wrapper and the conversions: as CheckPythonError, but the
// message is "Type: text" (the type name alone when the text is empty) and the failure keeps the
// type name.
void CheckPythonErrorWithType();

// Throws EPythonErrorAlreadySet when `object` is null (a C API call failed and set its error).
inline PyObject* Checked(PyObject* object) {
  if (!object) throw EPythonErrorAlreadySet();
  return object;
}

// A str of a text of ours (an error text, whether raised or returned), whatever its bytes: those
// that are not UTF-8 show as Python's "backslashreplace" shows them (\xff), so that one bad byte
// never costs the whole text. Every error text made of our bytes reaches Python through here.
PyRef StrFromOwnText(std::string_view text);

// Sets the Python error `type` with `message`, made a str by StrFromOwnText.
void SetPythonError(PyObject* type, std::string_view message) noexcept;

// Sets the Python error for the exception being handled: a Python error already set stays as it
// is, EPythonRaise gives its own type and data nested too deeply RecursionError, anything else
// `fallbackType`; `prefix` goes before every message but those of Python's own errors (a pyldap
// member's "Exception occured: "). Call only from a catch block; the unwind that ends the thread
// is passed on, untouched (so this is not noexcept).
void SetPythonErrorFromCurrentException(PyObject* fallbackType, std::string_view prefix = {});

// Runs `work` for an entry that Python calls (a function, a slot, a member) and returns its
// result; any exception is handed to `setError`, called inside the catch block, and `failed` is
// returned, so that no C++ exception crosses into the interpreter. Only the unwind that ends the
// thread passes (not noexcept for that reason): the interpreter itself started it, and its frames
// let it through to the thread's end.
template <class Result, class SetError, class Work>
Result GuardedWith(Result failed, SetError&& setError, Work&& work) {
  return CatchAllButForcedUnwind([&]() -> Result { return work(); },
                                 [&]() -> Result {
                                   setError();
                                   return failed;
                                 });
}

// Runs `work` and returns its result; any exception becomes a Python error (`errorType` unless it
// names its own) and null. Every function Python calls goes through here.
template <class Work>
PyObject* Guarded(PyObject* errorType, Work&& work) {
  return GuardedWith<PyObject*>(
      nullptr, [errorType] { SetPythonErrorFromCurrentException(errorType); }, std::forward<Work>(work));
}

template <class Work>
PyObject* Guarded(Work&& work) {
  return Guarded(PyExc_Exception, std::forward<Work>(work));
}

}  // namespace rz::py
