// The methods of PyLdapClient that read and change the directory, and the guards they run in.
#pragma once

#include <string_view>
#include <vector>

#include "host/errors.h"
#include "host/python.h"
#include "host/type_builder.h"
#include "ldap/ldap_operations.h"
#include "pyldap/pyldap_wrapper.h"

namespace rz::pyldap {

// The directory operations of a PyLdapClient instance; raises when it has no client.
ldap::LdapOperations& ClientOperations(PyObject* self);

// A method body on the client's operations, for the Method wrapper.
template <PyObject* (*Body)(ldap::LdapOperations&, PyObject*, PyObject*)>
PyObject* OnOperations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return Body(ClientOperations(self), args, kwargs);
}

// A method that guards itself: our messages reach Python bare, as the module's functions give them.
template <PyObject* (*Body)(ldap::LdapOperations&, PyObject*, PyObject*)>
PyObject* SelfGuardedMethod(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] { return Body(ClientOperations(self), args, kwargs); });
}

// One entry of the PyLdapClient method table: every method takes positions and keywords.
inline py::MethodEntry ClientMethod(const char* name, PyObject* (*function)(PyObject*, PyObject*, PyObject*),
                                    const char* doc) {
  return py::MethodEntry{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                         METH_VARARGS | METH_KEYWORDS, doc};
}

// Entries of the PyLdapClient method table, with their doc strings: the server information and
// searches, the changes and password methods, then the accounts. The type's table puts each in its place.
std::vector<py::MethodEntry> PyLdapClientSearchMethods();
std::vector<py::MethodEntry> PyLdapClientChangeMethods();
// The entry of add_computer.
py::MethodEntry PyLdapClientAddComputerMethod();
// The domain's accounts, memberships and well-known objects.
std::vector<py::MethodEntry> PyLdapClientAccountMethods();
// A method entry of this file's by name.
py::MethodEntry PyLdapClientDirectoryMethod(std::string_view name);

}  // namespace rz::pyldap
