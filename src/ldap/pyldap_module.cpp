// pyldap: module builder. The types and functions join the table as they are built.
#include "ldap/pyldap_module.h"

#include <memory>

#include "common/no_destructor.h"
#include "common/version.h"
#include "host/common_functions.h"

namespace rz::ldap {
namespace {

NoDestructor<std::unique_ptr<py::ModuleBuilder>> pyldapModule;

}  // namespace

py::ModuleBuilder& RegisterPyLdapModule(bool makeLive) {
  if (!*pyldapModule) {
    *pyldapModule = std::make_unique<py::ModuleBuilder>("pyldap", "LDAP v3 client with Active Directory support");
    py::AddCommonModuleMethods(**pyldapModule);
  }
  py::ModuleBuilder& module = **pyldapModule;
  if (makeLive && !module.IsLive()) {
    module.MakeLive();
    module.SetAttribute("__version__", ProgramVersionText());
  }
  return module;
}

}  // namespace rz::ldap
