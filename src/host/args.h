// Reading the arguments of a module function: the one parse step, and one reader per Python kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_text.h"
#include "host/errors.h"
#include "host/python.h"

namespace rz::py {

// Every module function parses inside its guard, with the interpreter lock held, by one of these.
// A failed parse leaves CPython's own error (TypeError, OverflowError) set and unwinds to the
// guard, which returns null with it.
template <class... Out>
void ParseArgs(PyObject* args, const char* format, Out... out) {
  if (!PyArg_ParseTuple(args, format, out...)) throw EPythonErrorAlreadySet();
}

template <class... Out>
void ParseArgs(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, Out... out) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...))
    throw EPythonErrorAlreadySet();
}

// ParseArgs for a function or method that takes no argument: any positional or keyword one is
// refused with the interpreter's own error, which quotes the name in `format`.
inline void ParseNoArguments(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {nullptr};
  ParseArgs(args, kwargs, format, keywords);
}

// As ParseArgs, for the functions that answer a failed parse with an error of their own. Only an
// Exception becomes that error: one that is not (a SystemExit or KeyboardInterrupt from an
// argument's own code, as a __buffer__ method) passes on as it is.
template <class... Out>
void ParseArgsOrRaise(PyObject* errorType, const char* message, PyObject* args, const char* format, Out... out) {
  if (!PyArg_ParseTuple(args, format, out...)) {
    ClearPendingError();
    throw EPythonRaise(errorType, message);
  }
}

template <class... Out>
void ParseArgsOrRaise(PyObject* errorType, const char* message, PyObject* args, PyObject* kwargs, const char* format,
                      const char* const* keywords, Out... out) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), out...)) {
    ClearPendingError();
    throw EPythonRaise(errorType, message);
  }
}

// A bytes-like argument ("s*", "z*"). Its buffer is released when the argument goes out of scope,
// on every path: pass Out() to the parser and copy the bytes out with Bytes().
class BufferArg {
 public:
  BufferArg() noexcept = default;
  BufferArg(const BufferArg&) = delete;
  BufferArg& operator=(const BufferArg&) = delete;
  ~BufferArg() {
    if (view_.obj && ThisThreadHoldsTheInterpreter()) PyBuffer_Release(&view_);  // see PyRef
  }

  Py_buffer* Out() noexcept { return &view_; }
  bool Given() const noexcept { return view_.obj != nullptr || view_.buf != nullptr; }
  // The bytes in place, valid while the argument lives.
  std::string_view View() const noexcept {
    return view_.buf ? std::string_view(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len))
                     : std::string_view();
  }
  std::string Bytes() const {
    return view_.buf ? std::string(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)) : std::string();
  }

 private:
  Py_buffer view_{};
};

// Text arguments ("s", "z") point into the str object; copy them at once.
inline std::string TextArg(const char* utf8) { return utf8 ? std::string(utf8) : std::string(); }
// A password or other secret given as "s" or "z": copied straight into its wiped holder.
inline SecretText SecretArg(const char* utf8) { return SecretText(utf8); }

// File and folder names. The system reads a name up to its first NUL, so a name holding one
// would have another file opened than the caller named: every path argument is read by one of
// these, which refuse it as Python's open() does (ValueError "embedded null byte"). The "s" and
// "z" codes refuse it already; these serve the codes and objects that do not ("s*", "O").
std::string PathArg(std::string text);
// A path given as "s*" or "z*" (str or bytes); empty when a "z*" argument was None.
std::string PathArg(const BufferArg& name);
// The path of an "O" argument that must be a str, as StrArg reads it.
std::string PathStrArg(PyObject* object, const char* what);

// The UTF-8 text of a str (subclasses too); nothing, with the Python error set, for another
// object or a str that has no UTF-8 form (a lone surrogate).
std::optional<std::string> Utf8IfStr(PyObject* object);

// The text of an "O" argument that must be a str; anything else raises TypeError
// "<what> must be a str".
std::string StrArg(PyObject* object, const char* what);
// StrArg for a password or other secret: the UTF-8 text goes straight into its wiped holder.
SecretText SecretStrArg(PyObject* object, const char* what);

// An "O" argument that must be an int (or have __index__) in the signed 32-bit range: outside it
// OverflowError, as CPython's "i" code raises; anything else TypeError "<what> must be an int".
int32_t Int32Arg(PyObject* object, const char* what);

// The texts of an "O" argument that must be a list or tuple of str; None (or no argument) gives
// no text; anything else raises TypeError "<what> must be a list of str".
std::vector<std::string> StrListArg(PyObject* object, const char* what);

}  // namespace rz::py
