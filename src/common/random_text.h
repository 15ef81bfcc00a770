// Unpredictable short texts for file names that another user must not be able to guess.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rz {

// Lower-case hexadecimal of `bytes` bytes from the kernel's random source.
std::string RandomHex(size_t bytes);

// 24 bytes drawn once per process from the kernel's random source: the key of the in-memory
// protection of held secrets. Never stored, printed or logged.
const std::array<uint8_t, 24>& ProcessRandomBytes();
// Overwrites them with zeros when the module unloads.
void WipeProcessRandomBytes() noexcept;

}  // namespace rz
