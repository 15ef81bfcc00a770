// Unpredictable short texts for file names that another user must not be able to guess, and
// unpredictable numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace rz {

// Lower-case hexadecimal of `bytes` bytes from the kernel's random source.
std::string RandomHex(size_t bytes);

// A number drawn uniformly from [0, bound), bound above 0, from the same source.
uint32_t RandomBelow(uint32_t bound);

// 24 bytes drawn once per process from the kernel's random source: the key of the in-memory
// protection of held secrets. Never stored, printed or logged.
const std::array<uint8_t, 24>& ProcessRandomBytes();
// Overwrites them with zeros when the module unloads.
void WipeProcessRandomBytes() noexcept;

}  // namespace rz
