// The PEM block scanner fed with arbitrary bytes: blocks lie inside the text, in order, each
// starting a line (or after a byte order mark) between its own begin and end lines (with no begin
// line inside, for a reader of every block), and their bytes decode without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/pem_blocks.h"

namespace {

void CheckScan(std::string_view text, rz::crypto::PemReader reader) {
  const rz::crypto::PemScan scan = rz::crypto::ScanPem(text, reader);
  const char* previousEnd = text.data();
  for (const rz::crypto::PemBlock& block : scan.blocks) {
    const bool inside = block.text.data() >= previousEnd && block.text.data() + block.text.size() <= text.data() + text.size();
    const bool framed = block.text.starts_with("-----BEGIN ") && block.text.ends_with("-----") &&
                        !block.label.empty() && block.label.size() <= rz::crypto::kLongestPemLabel;
    const size_t at = static_cast<size_t>(block.text.data() - text.data());
    const bool startsLine = at == 0 || text[at - 1] == '\n' ||
                            (at >= 3 && text.substr(at - 3, 3) == "\xEF\xBB\xBF" && (at == 3 || text[at - 4] == '\n'));
    // The body's lines, none of them first in a search (where a byte order mark could open one):
    // only a reader of one object takes a block through the begin lines before its end line.
    const bool beginLineInside = reader == rz::crypto::PemReader::EveryBlock &&
                                 rz::crypto::HasPemBeginLine("\n" + std::string(block.body));
    if (!inside || !framed || !startsLine || beginLineInside) std::abort();
    previousEnd = block.text.data() + block.text.size();
    block.Der();
    block.HasHeaders();
  }
  if (!scan.blocks.empty() || !scan.fault.empty()) {
    if (!rz::crypto::HasPemBeginLine(text)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  CheckScan(text, rz::crypto::PemReader::EveryBlock);
  CheckScan(text, rz::crypto::PemReader::OneObject);
  return 0;
}
