// The Python type OpenIdConnectClient of the openidconnect module.
#pragma once

#include "host/py_ref.h"

namespace rz::module {

py::PyRef BuildOpenIdConnectClientType();

}  // namespace rz::module
