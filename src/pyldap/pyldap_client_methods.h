// The methods of PyLdapClient that live outside its own file: the guards they run in, the helpers
// they share, and their method-table entries, which pyldap_client.cpp puts in the type's order.
#pragma once

#include <string>

#include "host/errors.h"
#include "host/py_converter.h"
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

// New references for the methods' plain results.
inline PyObject* NewBool(bool value) { return py::BooleanToPy(value).release(); }
inline PyObject* NewText(const std::string& value) { return py::StringToPy(value).release(); }

// The entries, defined beside their methods.
// pyldap_client_sasl.cpp
extern const py::MethodEntry kBindSaslDigestMethod, kBindSaslKerberosMethod;
// pyldap_client_search.cpp: the server information and the searches
extern const py::MethodEntry kRootDNMethod, kDefaultDNMethod, kConfigDNMethod, kMechanismsMethod, kSupportsMethod,
    kSearchMethod, kSearchFirstMethod, kSearchObjectFromAttributesMethod, kSearchObjectMethod, kSearchResultMethod,
    kSearchAllMethod;
// pyldap_client_modify.cpp: the changes and the password methods
extern const py::MethodEntry kAddMethod, kModifyMethod, kModifyDNMethod, kDeleteMethod, kCompareMethod, kExtendedMethod,
    kModifyPasswordMethod, kExtModifyUserPasswordMethod;
// pyldap_client_computer.cpp
extern const py::MethodEntry kAddComputerMethod;
// pyldap_client_directory.cpp: the domain's accounts, memberships and well-known objects
extern const py::MethodEntry kNetbiosDNMethod, kWellKnownObjectMethod, kGetGroupsMethod, kGetUsersMethod,
    kGetGroupInfoMethod, kGetGroupDNMethod, kGetGroupPrimaryIDMethod, kGetUserInfoMethod, kGetUserDNMethod,
    kGetIsMemberOfGroupMethod, kGetIsMemberOfGroupsMethod, kGetAuthorizedUserGroupsMethod;

}  // namespace rz::pyldap
