// Feeds arbitrary bytes to the domain-join reader, as NDR and as the UTF-16 text of a file: every
// input must decode or raise the reader's own exception, within bounds and without a huge allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions.h"
#include "common/text/ascii.h"
#include "djoin/djoin_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    rz::djoin::DJoin join = rz::djoin::ParseDJoinBinary(bytes);
    // The description texts are built from whatever was decoded.
    (void)rz::djoin::DomainSidText(join.domainSid);
    (void)rz::TrimAscii(join.machinePassword.str(), rz::TrimSet::BlanksAndControls);
  } catch (const rz::EPelkException&) {
  }
  try {
    (void)rz::djoin::ParseDJoinBase64(bytes, true);
  } catch (const rz::EPelkException&) {
  }
  return 0;
}
