// The one way a main function turns any failure into Exception with its own prefix before the message.
#pragma once

#include <exception>
#include <new>
#include <string>

#include "common/exceptions.h"
#include "host/errors.h"

namespace rz::module {

// Runs `work`; any failure reaches Python as Exception with `prefix` before its message.
template <class Work>
decltype(auto) WithErrorPrefix(const char* prefix, Work&& work) {
  try {
    return work();
  } catch (const py::EPythonErrorAlreadySet&) {
    std::string text = py::PendingErrorText();
    PyErr_Clear();
    throw EPelkException(prefix + text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    throw EPelkException(prefix + std::string(failure.what()));
  }
}

}  // namespace rz::module
