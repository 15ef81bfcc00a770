// The Python type OpenIdConnectClient of the openidconnect module.
#pragma once

#include "host/py_ref.h"

namespace rz::server {

py::PyRef BuildOpenIdConnectClientType();

}  // namespace rz::server
