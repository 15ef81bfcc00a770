// JSON parsing and writing with our own documents, and the snake_case spelling of identifiers.
#include <optional>
#include <string>
#include <string_view>

#include "common/identifier_case.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/json_to_py.h"
#include "host/module_builder.h"
#include "host/py_to_json.h"
#include "module/families.h"

namespace rz::module {
namespace {

// Runs `work`; any failure reaches Python as Exception with `prefix` before its message.
template <class Work>
py::PyRef WithErrorPrefix(const char* prefix, Work&& work) {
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

// The text without the zero bytes a C caller may have padded it with; a zero byte followed by
// more text stays, and makes the text invalid JSON instead of silently cutting it short.
std::string_view WithoutTrailingZeros(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The bytes of the one argument when it is exactly a str (its UTF-8) or bytes: what the parser's
// "s*" gives for them, without a buffer view to fill and release. Anything else is left to the
// parser, which reads it or reports it in its own words.
// The one positional argument, or null when there are more or fewer (for the parser to report).
PyObject* SoleArgument(PyObject* args) { return PyTuple_GET_SIZE(args) == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr; }

std::optional<std::string_view> PlainTextArgument(PyObject* args) {
  PyObject* argument = SoleArgument(args);
  if (!argument) return std::nullopt;
  if (PyBytes_CheckExact(argument))
    return std::string_view(PyBytes_AS_STRING(argument), static_cast<size_t>(PyBytes_GET_SIZE(argument)));
  if (!PyUnicode_CheckExact(argument)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(argument, &size);
  if (utf8) return std::string_view(utf8, static_cast<size_t>(size));
  PyErr_Clear();
  return std::nullopt;
}

PyObject* PelkJsonLoads(PyObject*, PyObject* args) {
  return py::Guarded([&]() -> PyObject* {
    py::BufferArg json;
    std::optional<std::string_view> text = PlainTextArgument(args);
    if (!text) {
      if (!PyArg_ParseTuple(args, "s*:pelkjsonloads(json:str) -> [dict,list]", json.Out())) return nullptr;
      text = std::string_view(static_cast<const char*>(json.Out()->buf), static_cast<size_t>(json.Out()->len));
    }
    return WithErrorPrefix("Error loading json data: ", [&] { return py::JsonTextToPyObject(WithoutTrailingZeros(*text)); })
        .release();
  });
}

PyObject* PelkJsonDumps(PyObject*, PyObject* args) {
  return py::Guarded([&]() -> PyObject* {
    PyObject* data = SoleArgument(args);  // what "O" reads, without the parser's set-up
    if (!data && !PyArg_ParseTuple(args, "O:pelkjsondumps(data:[dict,list])->str", &data)) return nullptr;
    return WithErrorPrefix("Error dumping to json data:", [&] { return py::PyObjectToJsonStr(data); }).release();
  });
}

PyObject* SnakeCase(PyObject*, PyObject* args) {
  return py::Guarded([&]() -> PyObject* {
    const char* identifier = nullptr;
    if (!PyArg_ParseTuple(args, "s:snakecase(s:str)->str", &identifier)) return nullptr;
    return py::Checked(py::StrFromUtf8(ToSnakeCase(identifier)).release());
  });
}

}  // namespace

FunctionFamily JsonFunctions() {
  static const MainFunction table[] = {
      {71, py::Positional("pelkjsonloads", PelkJsonLoads, "pelkjsonloads(json: str)->[dict,list]")},
      {72, py::Positional("pelkjsondumps", PelkJsonDumps, "pelkjsondumps(data:[dict,list])->str")},
      {73, py::Positional("snakecase", SnakeCase, "snakecase(s:str)->str")},
  };
  return table;
}

}  // namespace rz::module
