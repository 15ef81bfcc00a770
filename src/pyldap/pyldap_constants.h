// The integer constants of pyldap: one per value of the client's enumerations and set types.
#pragma once

#include <string_view>
#include <vector>

#include "host/module_builder.h"

namespace rz::pyldap {

// Every constant name in the order they are added; the value of each is its position within
// its own enumeration (for set types the element's index, never a mask).
struct LdapConstant {
  std::string_view name;
  int value;
};
std::vector<LdapConstant> LdapEnumConstants();

// Sets them on the live module.
void AddLdapEnumConstants(py::ModuleBuilder& module);

}  // namespace rz::pyldap
