// The main module: its functions in table order, and the module's doc string.
#include "module/main_module.h"

#include "module/main_functions.h"

namespace rz::module {
namespace {

py::ModuleSlot mainModule;

void AddMainFunctions(py::ModuleBuilder& module) {
  for (const py::MethodEntry* entry : kMainFunctions) module.AddMethod(*entry);
}

}  // namespace

py::ModuleBuilder& CreateMainPythonModule(bool makeLive) {
  return py::BuildOnce(mainModule, "rizazovuraze",
                       "Native services of the deployment agent: certificates, signatures, packages, server sessions, "
                       "system information and text helpers",
                       AddMainFunctions, makeLive);
}

}  // namespace rz::module
