// The entries of an MIT Kerberos keytab file (formats 0x0501 and 0x0502).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/secret_text.h"

namespace rz::kerberos {

// The largest keytab file read, by us or by the GSSAPI library we hand one to.
constexpr uint64_t kMaxKeytabBytes = 64 * 1024 * 1024;

struct KeytabEntry {
  std::string principal;  // components joined with "/", then "@" and the realm
  uint32_t keyVersion = 0;
  uint32_t timestamp = 0;
  int32_t encType = 0;
  int32_t nameType = 0;  // 0 in format 0x0501, which does not store it
  SecretText key;
};

// Thrown for bytes that are not a keytab or that end inside an entry.
class EKeytabFormat : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// Entries in file order; deleted entries (holes) are skipped.
std::vector<KeytabEntry> ParseKeytab(std::string_view data);
// The same for a file (regular, of bounded size).
std::vector<KeytabEntry> ReadKeytabFile(const std::string& fileName);

}  // namespace rz::kerberos
