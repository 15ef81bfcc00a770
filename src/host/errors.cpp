// Mapping between Python's error indicator and our exceptions.
#include "host/errors.h"

#include "host/py_ref.h"

namespace rz::py {
namespace {

std::string Utf8Of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!data) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

std::string PendingErrorText() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value) text = Utf8Of(PyRef::Steal(PyObject_Str(value)).get());
  if (text.empty() && type) text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  PyErr_Restore(type, value, traceback);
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
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string typeName = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
  // Builtin types have no module prefix; others keep only their own name.
  if (size_t dot = typeName.rfind('.'); dot != std::string::npos) typeName.erase(0, dot + 1);
  std::string text;
  if (value) text = Utf8Of(PyRef::Steal(PyObject_Str(value)).get());
  PyErr_Restore(type, value, traceback);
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
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    PyErr_SetString(fallbackType, failure.what());
  } catch (...) {
    PyErr_SetString(fallbackType, "");
  }
}

}  // namespace rz::py
