// The main module's method table, merged from the function families in table order.
#include "module/main_module.h"

#include <algorithm>
#include <vector>

#include "module/families.h"

namespace rz::module {
namespace {

py::ModuleSlot mainModule;

std::vector<MainFunction> TableInOrder() {
  const FunctionFamily families[] = {
      TextFunctions(),       TotpFunctions(),         JsonFunctions(),       BaseDirFunctions(), CryptoFunctions(),
      SigningFunctions(),    PackageFunctions(),      CaBundleFunctions(),   DownloadFunctions(), PeerCacheFunctions(),
      DJoinFunctions(),      LocalServiceFunctions(), JsonConfigFunctions(), OidcFunctions(),    SystemFunctions(),
      NetworkFunctions(),    PeFunctions(),           KerberosFunctions(),   ExpressionFunctions(), QrFunctions(),
      TemplateFunctions(),   SourcesEditorFunctions()};
  std::vector<MainFunction> table;
  for (FunctionFamily family : families) table.insert(table.end(), family.begin(), family.end());
  std::sort(table.begin(), table.end(), [](const MainFunction& a, const MainFunction& b) { return a.position < b.position; });
  return table;
}

void AddMainFunctions(py::ModuleBuilder& module) {
  for (const MainFunction& function : TableInOrder()) module.AddMethod(function.entry);
}

}  // namespace

py::ModuleBuilder& CreateMainPythonModule(bool makeLive) {
  return py::BuildOnce(mainModule, "rizazovuraze",
                       "Native services of the deployment agent: certificates, signatures, packages, server sessions, "
                       "system information and text helpers",
                       AddMainFunctions, makeLive);
}

}  // namespace rz::module
