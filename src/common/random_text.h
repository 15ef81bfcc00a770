// Unpredictable short texts for file names that another user must not be able to guess.
#pragma once

#include <cstddef>
#include <string>

namespace rz {

// Lower-case hexadecimal of `bytes` bytes from the kernel's random source.
std::string RandomHex(size_t bytes);

}  // namespace rz
