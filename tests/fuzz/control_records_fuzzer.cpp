// Both package index readers and the tokenizers on arbitrary bytes: no crash, no overrun, and the
// two readers agree on how many records there are whenever the text has no CR.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/control_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rz::SuperObjectPtr records = rz::packages::PackagesIndexToSuperArray(text, "repo", "https://r", "fr", nullptr);
  rz::JsonDoc documents = rz::packages::PackagesIndexToDocArray(text, "repo", "https://r", "fr", nullptr);
  if (text.find('\r') == std::string_view::npos && records->Length() != documents.Count()) std::abort();
  for (size_t position = 0; position < text.size();) {
    rz::packages::ControlToken token = rz::packages::ParseControlLineLf(text, position);
    if (token.kind == rz::packages::ControlTokenKind::EndOfText ||
        token.kind == rz::packages::ControlTokenKind::SyntaxError)
      break;
    if (token.next <= position || token.next > text.size()) std::abort();
    position = token.next;
  }
  return 0;
}
