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

// Writes `text` on `stream`; false when the stream's write failed, its error cleared.
bool WriteOn(PyObject* stream, const PyRef& text) {
  if (text && PyFile_WriteObject(text.get(), stream, Py_PRINT_RAW) == 0) return true;
  PyErr_Clear();
  return false;
}

PyRef AttributeOf(PyObject* object, const char* name) {
  return object ? PyRef::Steal(PyObject_GetAttrString(object, name)) : PyRef();
}

// The frames the report shows at most, as many as the interpreter's own print shows by default:
// the chain is Python data (a __traceback__ property may hand out one whose tb_next leads back
// to itself, or a new one each time), so its own end is no bound.
constexpr int kMostFramesShown = 1000;

// The frames of `exception`'s traceback, oldest first, each as the interpreter's own print shows
// its place. Read through the attributes, whose layout no CPython version changes (the line
// number is computed on demand from 3.11 on); the source line is left out, since reading it
// imports.
bool WriteTraceback(PyObject* stream, PyObject* exception) {
  PyRef frame = AttributeOf(exception, "__traceback__");
  if (!frame || frame.get() == Py_None) {
    PyErr_Clear();
    return true;
  }
  if (!WriteOn(stream, StrFromOwnText("Traceback (most recent call last):\n"))) return false;
  int shown = 0;
  for (PyRef traceback = std::move(frame); traceback && traceback.get() != Py_None;
       traceback = AttributeOf(traceback.get(), "tb_next")) {
    if (shown++ == kMostFramesShown) {
      if (!WriteOn(stream, StrFromOwnText("  [further frames not shown]\n"))) return false;
      break;
    }
    PyRef code = AttributeOf(AttributeOf(traceback.get(), "tb_frame").get(), "f_code");
    PyRef file = AttributeOf(code.get(), "co_filename");
    PyRef name = AttributeOf(code.get(), "co_name");
    PyRef line = AttributeOf(traceback.get(), "tb_lineno");
    if (!file || !name || !line) break;
    if (!WriteOn(stream, PyRef::Steal(PyUnicode_FromFormat("  File \"%S\", line %S, in %S\n", file.get(), line.get(),
                                                           name.get()))))
      return false;
  }
  PyErr_Clear();
  return true;
}

// Writes `heading`, then `exception` as ReportPendingError shows it, on sys.stderr; false when a
// write failed.
bool WriteReport(const char* heading, PyObject* exception) {
  // A new reference: the write may run code that rebinds sys.stderr.
  PyRef stream = PyRef::Borrow(PySys_GetObject("stderr"));
  if (!stream || stream.get() == Py_None) return false;
  if (*heading && !WriteOn(stream.get(), StrFromOwnText(heading))) return false;
  if (!WriteTraceback(stream.get(), exception)) return false;
  std::string text = TextOf(exception);
  std::string line = TypeNameOf(exception);
  if (!text.empty()) line.append(": ").append(text);
  if (!WriteOn(stream.get(), StrFromOwnText(line.append("\n")))) return false;
  if (PyRef::Steal(PyObject_CallMethod(stream.get(), "flush", nullptr))) return true;
  PyErr_Clear();
  return false;
}

// The host's own sys.excepthook; nothing where the interpreter's default stands, or none does.
PyRef HostExceptHook() {
  PyObject* hook = PySys_GetObject("excepthook");
  if (!hook || hook == Py_None || hook == PySys_GetObject("__excepthook__")) return PyRef();
  return PyRef::Borrow(hook);
}

}  // namespace

void ReportPendingError() {
  PyRef exception = PyRef::Steal(TakePendingException());
  if (exception) WriteReport("", exception.get());
}

void ReportUncaughtError() {
  PyRef exception = PyRef::Steal(TakePendingException());
  if (!exception) return;
  PyRef hook = HostExceptHook();
  if (!hook) {
    WriteReport("", exception.get());
    return;
  }
  PyRef traceback = PyRef::Steal(PyException_GetTraceback(exception.get()));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.get()));
  if (PyRef::Steal(PyObject_CallFunctionObjArgs(hook.get(), type, exception.get(),
                                                traceback ? traceback.get() : Py_None, nullptr)))
    return;
  // As the interpreter shows a failing hook, but without ending the process for its SystemExit.
  PyRef hookError = PyRef::Steal(TakePendingException());
  if (WriteReport("Error in sys.excepthook:\n", hookError.get()))
    WriteReport("\nOriginal exception was:\n", exception.get());
}

void PassOnPendingExit() {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw EPythonErrorAlreadySet();
}

void ClearPendingError() {
  PassOnPendingExit();
  PyErr_Clear();
}

std::string PendingErrorText() {
  PyObject* exception = TakePendingException();
  std::string text = TextOf(exception);
  if (text.empty() && exception) text = TypeNameOf(exception);
  RestorePendingException(exception);
  return text;
}

void CheckPythonError() {
  if (!PyErr_Occurred()) return;
  PassOnPendingExit();
  std::string text = PendingErrorText();
  ReportPendingError();
  throw EPythonError(text);
}

void CheckPythonErrorWithType() {
  if (!PyErr_Occurred()) return;
  PassOnPendingExit();
  PyObject* exception = TakePendingException();
  std::string typeName = TypeNameOf(exception);
  // Builtin types have no module prefix; others keep only their own name.
  if (size_t dot = typeName.rfind('.'); dot != std::string::npos) typeName.erase(0, dot + 1);
  std::string text = TextOf(exception);
  RestorePendingException(exception);
  ReportPendingError();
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
