// The keytab reader on arbitrary bytes: entries or EKeytabFormat, never a crash or an overrun.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kerberos/keytab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    rz::kerberos::ParseKeytab(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const rz::kerberos::EKeytabFormat&) {
  }
  return 0;
}
