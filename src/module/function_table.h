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

// Most doc strings are the text of the function's argument format after its first colon.
constexpr const char* DocFromFormat(const char* format) {
  while (*format && *format != ':') ++format;
  return *format ? format + 1 : format;
}

}  // namespace rz::module
