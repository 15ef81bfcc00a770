// The Python type PyLdapClient.
#pragma once

#include "host/module_builder.h"

namespace rz::pyldap {

// Builds the type, its attributes and methods in registration order, and adds it to the module.
void AddPyLdapClientType(py::ModuleBuilder& module);

}  // namespace rz::pyldap
