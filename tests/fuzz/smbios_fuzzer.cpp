// The SMBIOS decoder on arbitrary tables: the first byte picks the entry point's version, the rest
// is the structure table. No crash, no read outside the table, whatever the structures claim.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  rz::system::SmbiosTables tables;
  tables.entryPoint = (data[0] & 1) ? std::string("_SM3_\0\x18\x03\x03", 9) + std::string(15, '\0')
                                    : std::string("_SM_\0\x1f\x02\x05", 8) + std::string(23, '\0');
  tables.table.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  rz::system::DecodeSmbios(tables);
  rz::system::DecodeSmbiosBasics(tables);
  return 0;
}
