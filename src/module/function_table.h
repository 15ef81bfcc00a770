// An entry of the main module's function table, with its position in the table.
#pragma once

#include <span>

#include "host/module_builder.h"

namespace rz::module {

// Functions are registered in a fixed order that Python's help() shows; each family lists its
// functions with their positions and the builder merges the families in that order.
struct MainFunction {
  int position;
  py::MethodEntry entry;
};

using FunctionFamily = std::span<const MainFunction>;

}  // namespace rz::module
