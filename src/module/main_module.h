// The main module rizazovuraze: its builder and its version.
#pragma once

#include "host/module_builder.h"

namespace rz::module {

inline constexpr const char* kModuleVersion = "2.7.0.18697-36491005";

// Builds the module wrapper with every main function on the first call, and returns the same
// wrapper afterwards. With makeLive the module object is created at once; start-up passes false
// so that it can add the common functions first.
py::ModuleBuilder& CreateMainPythonModule(bool makeLive);

}  // namespace rz::module
