// Name normalisations of the main module: accents removed, package names made valid.
#include "common/text/names.h"
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"

namespace rz::module {
namespace {

using MakeValidSignature = py::Signature<"s", "make_valid_package_name(s:str)->str">;
using RemoveAccentsSignature = py::Signature<"s", "remove_accents(s:str)->str">;

// Each instantiation is one module function: it reads a single str argument by the signature's
// format, passes its text to Transform and returns the transformed text as a str.
template <class Signature, std::string (*Transform)(std::string_view)>
PyObject* TextFunction(PyObject*, PyObject* args) {
  return py::Guarded([&] {
    const char* text = nullptr;
    py::ParseArgs(args, Signature::Format(), &text);
    return StrResult(Transform(text));
  });
}

// Fixes the second argument of RemoveAccents to false, so that it fits the one-parameter transform
// slot of TextFunction.
std::string WithoutAccents(std::string_view text) { return RemoveAccents(text, false); }

}  // namespace

// Registered as positional, so no keyword names are parsed.
const py::MethodEntry kMakeValidPackageNameEntry = py::Positional(
    "make_valid_package_name", TextFunction<MakeValidSignature, MakeValidPackageName>, MakeValidSignature::Doc());
const py::MethodEntry kRemoveAccentsEntry = py::Positional(
    "remove_accents", TextFunction<RemoveAccentsSignature, WithoutAccents>, RemoveAccentsSignature::Doc());

}  // namespace rz::module
