// The PE reader and the stuff reader on arbitrary bytes: no crash, no read outside the buffer,
// whatever the headers, sections, resource tree or certificate table claim.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rz::system::PeBuffer buffer(std::string_view(reinterpret_cast<const char*>(data), size));
  rz::system::TryReadPeProperties(buffer);
  rz::system::ReadExeStuff(buffer);
  rz::system::DecodeStuffEscapes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
