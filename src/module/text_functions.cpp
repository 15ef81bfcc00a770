// Name normalisations of the main module: accents removed, package names made valid.
#include "common/names.h"
#include "host/errors.h"
#include "module/families.h"

namespace rz::module {
namespace {

template <std::string (*Transform)(std::string_view)>
PyObject* TextFunction(const char* format, PyObject* args) {
  return py::Guarded([&]() -> PyObject* {
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, format, &text)) return nullptr;
    return py::StrFromUtf8(Transform(text)).release();
  });
}

std::string WithoutAccents(std::string_view text) { return RemoveAccents(text, false); }

PyObject* MakeValidPackageNameFunction(PyObject*, PyObject* args) {
  return TextFunction<MakeValidPackageName>("s:make_valid_package_name(s:str)->str", args);
}

PyObject* RemoveAccentsFunction(PyObject*, PyObject* args) {
  return TextFunction<WithoutAccents>("s:remove_accents(s:str)->str", args);
}

}  // namespace

FunctionFamily TextFunctions() {
  static const MainFunction table[] = {
      {74, py::Positional("make_valid_package_name", MakeValidPackageNameFunction,
                          "make_valid_package_name(s:str)->str")},
      {75, py::Positional("remove_accents", RemoveAccentsFunction, "remove_accents(s:str)->str")},
  };
  return table;
}

}  // namespace rz::module
