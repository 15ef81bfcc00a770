// The pyldap submodule: LDAP client types, CLDAP and DN functions.
#pragma once

#include "host/module_builder.h"

namespace rz::pyldap {

// Builds pyldap once and returns it afterwards; with makeLive the module is created and entered
// in sys.modules.
py::ModuleBuilder& RegisterPyLdapModule(bool makeLive);

}  // namespace rz::pyldap
