// libpython_path, sys_argv and sys_path: carried by the main module and by pyldap.
#pragma once

#include "host/module_builder.h"

namespace rz::py {

void AddCommonModuleMethods(ModuleBuilder& module);

}  // namespace rz::py
