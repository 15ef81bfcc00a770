// The Python types PyLdapObject, PyLdapUser and PyLdapGroup: plain user and group records that
// Python code reads, builds and changes freely; each object holds its own copy.
#pragma once

#include "host/module_builder.h"
#include "host/python.h"
#include "ldap/ad/ldap_directory.h"
#include "ldap/attribute_flags.h"

namespace rz::pyldap {

// Builds the three types and adds them to the module, in registration order.
void AddPyLdapDirectoryTypes(py::ModuleBuilder& module);

// New Python objects holding a copy of a record.
py::PyRef NewPyLdapUser(const ldap::LdapUser& user);
py::PyRef NewPyLdapGroup(const ldap::LdapGroup& group);

// A Python list of flag ordinals (None: none) as the set of `kind` they name; ordinals outside
// the enumeration name nothing and are skipped.
ldap::FlagSet FlagSetFromPy(PyObject* list, ldap::FlagKind kind);

}  // namespace rz::pyldap
