// The main module's method table, merged from the function families in table order.
#include "module/main_module.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/no_destructor.h"
#include "module/families.h"

namespace rz::module {
namespace {

NoDestructor<std::unique_ptr<py::ModuleBuilder>> mainModule;

std::vector<MainFunction> TableInOrder() {
  const FunctionFamily families[] = {TextFunctions(), TotpFunctions(), JsonFunctions(), BaseDirFunctions(), CryptoFunctions(), SigningFunctions(), PackageFunctions(), CaBundleFunctions(), DownloadFunctions(), PeerCacheFunctions(), DJoinFunctions()};
  std::vector<MainFunction> table;
  for (FunctionFamily family : families) table.insert(table.end(), family.begin(), family.end());
  std::sort(table.begin(), table.end(), [](const MainFunction& a, const MainFunction& b) { return a.position < b.position; });
  return table;
}

}  // namespace

py::ModuleBuilder& CreateMainPythonModule(bool makeLive) {
  if (!*mainModule) {
    *mainModule = std::make_unique<py::ModuleBuilder>(
        "rizazovuraze", "Native services of the deployment agent: certificates, signatures, packages, server "
                        "sessions, system information and text helpers");
    for (const MainFunction& function : TableInOrder()) (*mainModule)->AddMethod(function.entry);
  }
  if (makeLive) (*mainModule)->MakeLive();
  return **mainModule;
}

}  // namespace rz::module
