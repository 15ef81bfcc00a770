// The package-sources editor of the main module.
#include "host/args.h"
#include "host/signature.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "templates/sources_editor.h"

namespace rz::module {
namespace {

using EditSourcesSignature =
    py::Signature<"s|s", "edit_pelk_sources(sources_dir: str, editor_for_packages: str=')">;

// Runs the package-sources editor on sources_dir and returns its result text as a Python str.
PyObject* EditPelkSourcesFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"sources_dir", "editor_for_packages", nullptr};
    const char* sourcesDir = nullptr;
    // Starts as empty text, so an omitted editor_for_packages reaches EditPackageSources as "".
    const char* editor = "";
    py::ParseArgs(args, kwargs, EditSourcesSignature::Format(), keywords, &sourcesDir, &editor);
    return StrResult(templates::EditPackageSources(sourcesDir, editor));
  });
}

}  // namespace

const py::MethodEntry kEditPelkSourcesEntry =
    py::WithKeywords("edit_pelk_sources", EditPelkSourcesFunction, EditSourcesSignature::Doc());

}  // namespace rz::module
