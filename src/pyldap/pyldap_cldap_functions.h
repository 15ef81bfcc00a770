// The pyldap functions that find domain controllers.
#pragma once

#include "host/module_builder.h"

namespace rz::pyldap {

// Adds cldap_get_best_ldap_controller, cldap_get_ldap_controller and cldap_get_domain_info, in
// that order.
void AddPyLdapCldapFunctions(py::ModuleBuilder& module);

}  // namespace rz::pyldap
