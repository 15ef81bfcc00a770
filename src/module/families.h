// The function families of the main module. A new family declares its accessor here and is
// listed once in main_module.cpp.
#pragma once

#include "module/function_table.h"

namespace rz::module {}  // namespace rz::module
