// The module functions of pyldap.
#pragma once

#include "host/module_builder.h"

namespace rz::pyldap {

// Adds the pyldap functions after the common ones, in the module's table order.
void AddPyLdapFunctions(py::ModuleBuilder& module);

}  // namespace rz::pyldap
