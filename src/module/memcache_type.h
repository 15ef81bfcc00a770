// The Python type PelkMemcacheClient of the pelkmemcache module.
#pragma once

#include "host/py_ref.h"

namespace rz::module {

py::PyRef BuildPelkMemcacheClientType();

}  // namespace rz::module
