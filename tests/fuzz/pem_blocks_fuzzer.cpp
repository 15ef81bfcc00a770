// The PEM block scanner fed with arbitrary bytes: blocks lie inside the text, in order, each
// between its own begin and end lines with no begin line inside, and their bytes decode without
// reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/pem_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const rz::crypto::PemScan scan = rz::crypto::ScanPem(text);
  const char* previousEnd = text.data();
  for (const rz::crypto::PemBlock& block : scan.blocks) {
    const bool inside = block.text.data() >= previousEnd && block.text.data() + block.text.size() <= text.data() + size;
    const bool framed = block.text.starts_with("-----BEGIN ") && block.text.ends_with("-----") &&
                        !block.label.empty() && block.label.size() <= rz::crypto::kLongestPemLabel;
    if (!inside || !framed || rz::crypto::HasPemBeginLine(block.body)) std::abort();
    previousEnd = block.text.data() + block.text.size();
    block.Der();
    block.HasHeaders();
  }
  if (!scan.blocks.empty() || !scan.fault.empty()) {
    if (!rz::crypto::HasPemBeginLine(text)) std::abort();
  }
  return 0;
}
