// Zip central directories: whatever the bytes, the layout check answers or refuses, reading only
// inside the archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/exceptions.h"
#include "common/zip/zip_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [data, size](uint64_t offset, size_t length, char* out) {
    if (offset > size || length > size - offset) std::abort();  // the checker must stay in bounds
    std::memcpy(out, data + offset, length);
    return true;
  };
  try {
    rz::CheckZipEntriesDisjoint(size, read);
  } catch (const rz::EPelkException&) {
  }
  return 0;
}
