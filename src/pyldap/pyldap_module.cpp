// pyldap: module builder. The functions, the types, then the constants once the module is live.
#include "pyldap/pyldap_module.h"

#include "common/program_version.h"
#include "host/common_functions.h"
#include "kerberos/principal_names.h"
#include "pyldap/pyldap_client.h"
#include "pyldap/pyldap_connection_types.h"
#include "pyldap/pyldap_constants.h"
#include "pyldap/pyldap_directory_types.h"
#include "pyldap/pyldap_functions.h"
#include "pyldap/pyldap_results.h"

namespace rz::pyldap {
namespace {

py::ModuleSlot pyldapModule;

}  // namespace

py::ModuleBuilder& RegisterPyLdapModule(bool makeLive) {
  // Kerberos user names of this process keep their whole realm as domain (CORP.AD.LAN, not AD),
  // on every call.
  kerberos::SetKeepWholeRealmAsDomain(true);
  const bool wasLive = *pyldapModule && (*pyldapModule)->IsLive();
  py::ModuleBuilder& module = py::BuildOnce(
      pyldapModule, "pyldap", "LDAP v3 client with Active Directory support",
      [](py::ModuleBuilder& module) {
        py::AddCommonModuleMethods(module);
        AddPyLdapFunctions(module);
        AddPyLdapResultTypes(module);
        AddPyLdapDirectoryTypes(module);
        AddPyLdapConnectionTypes(module);
        AddPyLdapClientType(module);
      },
      makeLive, ProgramVersionText().c_str());
  // Constants are attributes of the live module, set once when it comes alive.
  if (makeLive && !wasLive) AddLdapEnumConstants(module);
  return module;
}

}  // namespace rz::pyldap
