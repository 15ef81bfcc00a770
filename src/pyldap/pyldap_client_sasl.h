// The SASL bind methods of the Python type PyLdapClient.
#pragma once

#include "host/type_builder.h"

namespace rz::pyldap {

// Registers bind_sasl_digest and bind_sasl_kerberos, in that order.
void AddPyLdapClientSaslBinds(py::TypeBuilder& type);

}  // namespace rz::pyldap
