// JSON parsing and writing with our own documents, and the snake_case spelling of identifiers.
#include <optional>
#include <string>
#include <string_view>

#include "common/text/identifier_case.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/json_to_py.h"
#include "host/module_builder.h"
#include "host/py_to_json.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/main_functions.h"

namespace rz::module {
namespace {

// The text without the zero bytes a C caller may have padded it with; a zero byte followed by
// more text stays, and makes the text invalid JSON instead of silently cutting it short.
std::string_view WithoutTrailingZeros(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The doc string is spaced otherwise than the name its errors quote.
using LoadsSignature =
    py::NamedSignature<"s*", "pelkjsonloads(json:str) -> [dict,list]", "pelkjsonloads(json: str)->[dict,list]">;
using DumpsSignature = py::Signature<"O", "pelkjsondumps(data:[dict,list])->str">;
using SnakeCaseSignature = py::Signature<"s", "snakecase(s:str)->str">;

// The one positional argument, or null when there are more or fewer (for the parser to report).
PyObject* SoleArgument(PyObject* const* args, Py_ssize_t count) { return count == 1 ? args[0] : nullptr; }

// The arguments as the tuple the parser reads, for the calls it has to read or report.
py::PyRef ArgumentTuple(PyObject* const* args, Py_ssize_t count) {
  py::PyRef tuple = py::PyRef::Steal(py::Checked(PyTuple_New(count)));
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(tuple.get(), i, py::NewRef(args[i]));
  return tuple;
}

// The bytes of the one argument when it is exactly a str (its UTF-8) or bytes: what the parser's
// "s*" gives for them, without a buffer view to fill and release. Anything else is left to the
// parser, which reads it or reports it in its own words.
std::optional<std::string_view> PlainTextArgument(PyObject* const* args, Py_ssize_t count) {
  PyObject* argument = SoleArgument(args, count);
  if (!argument) return std::nullopt;
  if (PyBytes_CheckExact(argument))
    return std::string_view(PyBytes_AS_STRING(argument), static_cast<size_t>(PyBytes_GET_SIZE(argument)));
  if (!PyUnicode_CheckExact(argument)) return std::nullopt;
  if (PyUnicode_IS_ASCII(argument))  // its own storage is its UTF-8: no call needed to find it
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(argument)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(argument)));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(argument, &size);
  if (utf8) return std::string_view(utf8, static_cast<size_t>(size));
  PyErr_Clear();
  return std::nullopt;
}

PyObject* PelkJsonLoads(PyObject*, PyObject* const* args, Py_ssize_t count) {
  return py::Guarded([&] {
    py::BufferArg json;
    std::optional<std::string_view> text = PlainTextArgument(args, count);
    if (!text) {
      py::ParseArgs(ArgumentTuple(args, count).get(), LoadsSignature::Format(), json.Out());
      text = std::string_view(static_cast<const char*>(json.Out()->buf), static_cast<size_t>(json.Out()->len));
    }
    return WithErrorPrefix("Error loading json data: ", [&] { return py::JsonTextToPyObject(WithoutTrailingZeros(*text)); })
        .release();
  });
}

PyObject* PelkJsonDumps(PyObject*, PyObject* const* args, Py_ssize_t count) {
  return py::Guarded([&] {
    PyObject* data = SoleArgument(args, count);  // what "O" reads, without the parser's set-up
    if (!data) py::ParseArgs(ArgumentTuple(args, count).get(), DumpsSignature::Format(), &data);
    return WithErrorPrefix("Error dumping to json data:", [&] { return py::PyObjectToJsonStr(data); }).release();
  });
}

constexpr char kLoadsName[] = "pelkjsonloads";
constexpr char kDumpsName[] = "pelkjsondumps";

PyObject* SnakeCase(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    const char* identifier = nullptr;
    py::ParseArgs(args, SnakeCaseSignature::Format(), &identifier);
    return py::Checked(py::StrFromUtf8(ToSnakeCase(identifier)).release());
  });
}

}  // namespace

const py::MethodEntry kPelkjsonloadsEntry = py::FastPositional<kLoadsName, PelkJsonLoads>(LoadsSignature::Doc());
const py::MethodEntry kPelkjsondumpsEntry = py::FastPositional<kDumpsName, PelkJsonDumps>(DumpsSignature::Doc());
const py::MethodEntry kSnakecaseEntry = py::Positional("snakecase", SnakeCase, SnakeCaseSignature::Doc());

}  // namespace rz::module
