// The one way a main function turns any failure into Exception with its own prefix before the message.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "common/exception_message.h"
#include "common/exceptions.h"
#include "common/values/nesting.h"
#include "host/errors.h"

namespace rz::module {

// Runs `work`; any failure reaches Python as Exception with `prefix` before its whole message (data
// nested too deeply as RecursionError, with the prefix too), but a pending SystemExit (any error
// that is not an Exception), which passes on as it is.
template <class Work>
decltype(auto) WithErrorPrefix(const char* prefix, Work&& work) {
  try {
    return work();
  } catch (const py::EPythonErrorAlreadySet&) {
    py::PassOnPendingExit();
    // Data too deeply nested keeps its class, so that callers can tell it from bad data.
    bool tooDeep = PyErr_ExceptionMatches(PyExc_RecursionError);
    std::string text = py::PendingErrorText();
    PyErr_Clear();
    if (tooDeep) throw py::EPythonRaise(PyExc_RecursionError, prefix + text);
    throw EPelkException(prefix + text);
  } catch (const ENestingTooDeep& failure) {
    throw py::EPythonRaise(PyExc_RecursionError, prefix + failure.Message());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    throw EPelkException(std::string(prefix).append(MessageOf(failure)));
  }
}

}  // namespace rz::module
