// Mapping between Python's error indicator and our exceptions.
#include "host/errors.h"

#include "common/exception_message.h"
#include "common/values/nesting.h"
#include "host/py_ref.h"

namespace rz::py {
namespace {

// The text of str(exception), "" when it has none or cannot give one. A text that has no UTF-8
// form (a lone surrogate from a file name) keeps the rest, the surrogate shown as "\udcff".
std::string TextOf(PyObject* exception) {
  if (!exception) return std::string();
  PyRef text = PyRef::Steal(PyObject_Str(exception));
  PyRef utf8 = text ? PyRef::Steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace")) : PyRef();
  if (!utf8) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

const char* TypeNameOf(PyObject* exception) {
  return exception ? Py_TYPE(exception)->tp_name : "Exception";
}

}  // namespace

std::string PendingErrorText() {
  PyObject* exception = TakePendingException();
  std::string text = TextOf(exception);
  if (text.empty() && exception) text = TypeNameOf(exception);
  RestorePendingException(exception);
  return text;
}

void CheckPythonError() {
  if (!PyErr_Occurred()) return;
  std::string text = PendingErrorText();
  PyErr_Print();
  throw EPythonError(text);
}

void CheckPythonErrorWithType() {
  if (!PyErr_Occurred()) return;
  PyObject* exception = TakePendingException();
  std::string typeName = TypeNameOf(exception);
  // Builtin types have no module prefix; others keep only their own name.
  if (size_t dot = typeName.rfind('.'); dot != std::string::npos) typeName.erase(0, dot + 1);
  std::string text = TextOf(exception);
  RestorePendingException(exception);
  PyErr_PrintEx(0);  // no sys.last_traceback keeping the failed call's frames alive
  throw EPythonError(text.empty() ? typeName : typeName + ": " + text, typeName);
}

PyRef StrFromOwnText(std::string_view text) {
  return PyRef::Steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

void SetPythonError(PyObject* type, std::string_view message) noexcept {
  // Decoding fails only for want of memory, whose MemoryError then stands instead.
  PyRef text = StrFromOwnText(message);
  if (text) PyErr_SetObject(type, text.get());
}

namespace {

// SetPythonError with `prefix` before the message; short of memory, MemoryError instead.
void SetPrefixedPythonError(PyObject* type, std::string_view prefix, std::string_view message) noexcept {
  std::string text;
  try {
    text.reserve(prefix.size() + message.size());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  }
  SetPythonError(type, text.append(prefix).append(message));
}

}  // namespace

void SetPythonErrorFromCurrentException(PyObject* fallbackType, std::string_view prefix) {
  CatchAllButForcedUnwind(
      [&] {
        try {
          throw;
        } catch (const EPythonErrorAlreadySet&) {
          if (!PyErr_Occurred()) SetPythonError(fallbackType, prefix);
        } catch (const EPythonRaise& failure) {
          SetPythonError(failure.Type(), failure.Message());
        } catch (const ENestingTooDeep& failure) {
          SetPrefixedPythonError(PyExc_RecursionError, prefix, MessageOf(failure));
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
        } catch (const std::exception& failure) {
          SetPrefixedPythonError(fallbackType, prefix, MessageOf(failure));
        }
      },
      [&] { SetPythonError(fallbackType, prefix); });
}

}  // namespace rz::py
