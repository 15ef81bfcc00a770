// The openidconnect and pelkmemcache submodules.
#pragma once

#include "host/module_builder.h"

namespace rz::module {

py::ModuleBuilder& CreateOpenIdConnectModule(bool makeLive);
py::ModuleBuilder& CreatePelkMemcacheModule(bool makeLive);

}  // namespace rz::module
