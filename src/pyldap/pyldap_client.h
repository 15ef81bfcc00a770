// The Python type PyLdapClient.
#pragma once

#include <span>

#include "host/module_builder.h"

namespace rz::pyldap {

// Builds the type, its attributes and methods in registration order, and adds it to the module.
void AddPyLdapClientType(py::ModuleBuilder& module);

// The type's method table, in the order help() lists the methods in.
std::span<const py::MethodEntry* const> PyLdapClientMethods();

}  // namespace rz::pyldap
