// Mapping between Python's error indicator and our exceptions.
#include "host/errors.h"

#include "common/nesting.h"
#include "host/args.h"
#include "host/py_ref.h"

namespace rz::py {
namespace {

// The text of str(exception), "" when it has none or cannot give one.
std::string TextOf(PyObject* exception) {
  if (!exception) return std::string();
  PyRef text = PyRef::Steal(PyObject_Str(exception));
  std::optional<std::string> utf8 = text ? Utf8IfStr(text.get()) : std::nullopt;
  if (!utf8) PyErr_Clear();
  return utf8.value_or(std::string());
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

void SetPythonErrorFromCurrentException(PyObject* fallbackType) noexcept {
  try {
    throw;
  } catch (const EPythonErrorAlreadySet&) {
    if (!PyErr_Occurred()) PyErr_SetString(fallbackType, "");
  } catch (const EPythonRaise& failure) {
    PyErr_SetString(failure.Type(), failure.what());
  } catch (const ENestingTooDeep& failure) {
    PyErr_SetString(PyExc_RecursionError, failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(fallbackType, failure.what());
  } catch (...) {
    PyErr_SetString(fallbackType, "");
  }
}

}  // namespace rz::py
