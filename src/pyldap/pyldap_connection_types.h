// The Python types PyNetTlsContext and PyLdapClientSettings.
#pragma once

#include <memory>

#include "ldap/tls_socket.h"
#include "host/module_builder.h"
#include "ldap/ldap_settings.h"

namespace rz::pyldap {

// Builds the two types and adds them to the module, in registration order.
void AddPyLdapConnectionTypes(py::ModuleBuilder& module);

// New Python objects that refer to (share) a record of a client's.
py::PyRef NewPyNetTlsContext(std::shared_ptr<ldap::NetTlsContext> context);
py::PyRef NewPyLdapClientSettings(std::shared_ptr<ldap::LdapClientSettings> settings);

// The settings behind a PyLdapClientSettings object; null for an object of another type. Raises
// when the object's initialiser never ran.
const ldap::LdapClientSettings* LdapSettingsOf(PyObject* object);

}  // namespace rz::pyldap
