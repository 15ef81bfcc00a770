// Readers of str, int and list-of-str arguments.
#include "host/args.h"

#include "host/py_ref.h"

namespace rz::py {

namespace {

// The UTF-8 text a str object caches, valid while the object lives.
std::optional<std::string_view> Utf8ViewIfStr(PyObject* object) {
  // A null object is refused like any non-str, with TypeError set and nothing returned, so callers
  // need no separate null check.
  if (!object || !PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "expected a str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  // PyUnicode_AsUTF8AndSize fails, with its own error set, for a str that has no UTF-8 form (a
  // lone surrogate); that error stays pending for the caller.
  if (!text) return std::nullopt;
  return std::string_view(text, static_cast<size_t>(size));
}

// The type is checked here first so the TypeError names the argument; after that Utf8ViewIfStr can
// fail only on encoding, and its pending error is passed on unchanged.
std::string_view StrArgView(PyObject* object, const char* what) {
  if (!object || !PyUnicode_Check(object)) throw EPythonRaise(PyExc_TypeError, std::string(what) + " must be a str");
  std::optional<std::string_view> text = Utf8ViewIfStr(object);
  if (!text) throw EPythonErrorAlreadySet();
  return *text;
}

}  // namespace

// The copy lets the text outlive the str object whose cached buffer the view points into.
std::optional<std::string> Utf8IfStr(PyObject* object) {
  std::optional<std::string_view> text = Utf8ViewIfStr(object);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string StrArg(PyObject* object, const char* what) { return std::string(StrArgView(object, what)); }

std::string PathArg(std::string text) {
  // For example "a\0b" raises ValueError; a name without NUL comes back as it was given.
  if (text.find('\0') != std::string::npos) throw EPythonRaise(PyExc_ValueError, "embedded null byte");
  return text;
}

std::string PathArg(const BufferArg& name) { return PathArg(name.Bytes()); }

std::string PathStrArg(PyObject* object, const char* what) { return PathArg(StrArg(object, what)); }

// Built from the view, so the secret is never held in a plain std::string on the way.
SecretText SecretStrArg(PyObject* object, const char* what) { return SecretText(StrArgView(object, what)); }

int32_t Int32Arg(PyObject* object, const char* what) {
  if (!object || !PyIndex_Check(object)) throw EPythonRaise(PyExc_TypeError, std::string(what) + " must be an int");
  PyRef number = PyRef::Steal(Checked(PyNumber_Index(object)));
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  // -1 is also a valid result, so only a pending error tells a failure apart from the number -1.
  if (value == -1 && !overflow && PyErr_Occurred()) throw EPythonErrorAlreadySet();
  // The overflow flag covers values beyond long long; the comparison covers the rest, e.g. 2**31
  // gives 2147483648 > INT32_MAX and raises.
  if (overflow > 0 || value > INT32_MAX) throw EPythonRaise(PyExc_OverflowError, "signed integer is greater than maximum");
  if (overflow < 0 || value < INT32_MIN) throw EPythonRaise(PyExc_OverflowError, "signed integer is less than minimum");
  return static_cast<int32_t>(value);
}

std::vector<std::string> StrListArg(PyObject* object, const char* what) {
  std::vector<std::string> texts;
  // A missing argument and None both give an empty list without raising.
  if (!object || object == Py_None) return texts;
  const std::string refusal = std::string(what) + " must be a list of str";
  if (!PyList_Check(object) && !PyTuple_Check(object)) throw EPythonRaise(PyExc_TypeError, refusal);
  // A list may change while its items are read; the fast sequence holds them as they were.
  PyRef items = PyRef::Steal(Checked(PySequence_Fast(object, refusal.c_str())));
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  texts.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    // Tested before StrArg so a bad item raises the list's own message rather than "<what> must be
    // a str".
    if (!PyUnicode_Check(item)) throw EPythonRaise(PyExc_TypeError, refusal);
    texts.push_back(StrArg(item, what));
  }
  return texts;
}

}  // namespace rz::py
