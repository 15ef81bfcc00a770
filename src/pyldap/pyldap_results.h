// The Python types PyLdapAttribute, PyLdapResult and PyLdapResultList.
#pragma once

#include <memory>

#include "host/module_builder.h"
#include "ldap/results/ldap_result.h"

namespace rz::pyldap {

// Builds the three types and adds them to the module, in registration order.
void AddPyLdapResultTypes(py::ModuleBuilder& module);

// New Python objects that refer to (share) a native object of the client's.
py::PyRef NewPyLdapAttribute(std::shared_ptr<ldap::LdapAttribute> attribute);
py::PyRef NewPyLdapResult(std::shared_ptr<ldap::LdapResult> result);
// A new PyLdapResult that behaves as a copy of `result` of its own: changes made through it do
// not show in `result`. The copy is made at the first change.
py::PyRef NewPyLdapResultCopy(const std::shared_ptr<ldap::LdapResult>& result);
// The attribute a PyLdapAttribute wraps; null for any other object or one not initialised.
std::shared_ptr<ldap::LdapAttribute> PyLdapAttributeOf(PyObject* object);
// Replaces target's name and attributes by copies of source's (the canonical name is not copied).
void CopyLdapResult(ldap::LdapResult& target, const ldap::LdapResult& source);

}  // namespace rz::pyldap
