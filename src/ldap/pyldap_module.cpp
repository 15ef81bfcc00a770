// pyldap: module builder. The types and functions join the table as they are built.
#include "ldap/pyldap_module.h"

#include "common/version.h"
#include "host/common_functions.h"

namespace rz::ldap {
namespace {

py::ModuleSlot pyldapModule;

}  // namespace

py::ModuleBuilder& RegisterPyLdapModule(bool makeLive) {
  return py::BuildOnce(pyldapModule, "pyldap", "LDAP v3 client with Active Directory support",
                       py::AddCommonModuleMethods, makeLive, ProgramVersionText().c_str());
}

}  // namespace rz::ldap
