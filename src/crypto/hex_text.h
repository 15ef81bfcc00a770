// Lower-case hexadecimal text of digests and fingerprints.
#pragma once

#include <cstddef>
#include <string>

namespace rz {

inline std::string HexLower(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string result(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    result[2 * i] = kDigits[data[i] >> 4];
    result[2 * i + 1] = kDigits[data[i] & 15];
  }
  return result;
}

}  // namespace rz
