// JSON parsing and writing with our own documents, and the snake_case spelling of identifiers.
#include <string>

#include "common/identifier_case.h"
#include "host/args.h"
#include "host/errors.h"
#include "host/json_to_py.h"
#include "host/module_builder.h"
#include "host/py_to_json.h"
#include "host/signature.h"
#include "module/error_prefix.h"
#include "module/families.h"

namespace rz::module {
namespace {

// The text without the zero bytes a C caller may have padded it with; a zero byte followed by
// more text stays, and makes the text invalid JSON instead of silently cutting it short.
std::string_view WithoutTrailingZeros(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

using LoadsSignature = py::Signature<"s*", "pelkjsonloads(json:str) -> [dict,list]">;
// The doc string is spaced otherwise than the signature line.
constexpr const char* kLoadsDoc = "pelkjsonloads(json: str)->[dict,list]";
using DumpsSignature = py::Signature<"O", "pelkjsondumps(data:[dict,list])->str">;
using SnakeCaseSignature = py::Signature<"s", "snakecase(s:str)->str">;

PyObject* PelkJsonLoads(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    py::BufferArg json;
    py::ParseArgs(args, LoadsSignature::Format(), json.Out());
    std::string_view text(static_cast<const char*>(json.Out()->buf), static_cast<size_t>(json.Out()->len));
    return WithErrorPrefix("Error loading json data: ", [&] { return py::JsonTextToPyObject(WithoutTrailingZeros(text)); })
        .release();
  });
}

PyObject* PelkJsonDumps(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    PyObject* data = nullptr;
    py::ParseArgs(args, DumpsSignature::Format(), &data);
    return WithErrorPrefix("Error dumping to json data:", [&] { return py::PyObjectToJsonStr(data); }).release();
  });
}

PyObject* SnakeCase(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    const char* identifier = nullptr;
    py::ParseArgs(args, SnakeCaseSignature::Format(), &identifier);
    return py::Checked(py::StrFromUtf8(ToSnakeCase(identifier)).release());
  });
}

}  // namespace

FunctionFamily JsonFunctions() {
  static const MainFunction table[] = {
      {71, py::Positional("pelkjsonloads", PelkJsonLoads, kLoadsDoc)},
      {72, py::Positional("pelkjsondumps", PelkJsonDumps, DumpsSignature::Doc())},
      {73, py::Positional("snakecase", SnakeCase, SnakeCaseSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
