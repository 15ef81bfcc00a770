// PEM text cut into its blocks: the one place that decides where a block begins and ends, so that
// every reader of certificates and keys of the module sees the same blocks. OpenSSL only decodes
// what is inside one block (pem_certificates.h for certificates; a key block is handed to it
// alone, as it must decrypt a key with RFC 1421 headers itself). The one text OpenSSL cuts itself
// is the system's CA bundle of LDAP's default trust (see pem_certificates.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"

namespace rz::crypto {

// Data that should be PEM and is not, or whose blocks are not whole.
class EPEMFile : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// A label is one short line of printable ASCII: a longer one is no begin line, so that no search
// runs over the text for an end line no PEM text has.
constexpr size_t kLongestPemLabel = 64;

// One whole block. The views point into the text scanned.
struct PemBlock {
  std::string_view label;  // "CERTIFICATE", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY"...
  std::string_view text;   // from "-----BEGIN" through the dashes that close the end line
  std::string_view body;   // the lines between the begin line and the end line: headers, then Base64

  bool IsPrivateKey() const;
  // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED"...): a traditionally encrypted key.
  bool HasHeaders() const;
  // The bytes of the Base64 after the headers, up to its first '-' as OpenSSL decodes it; nothing
  // when it is no Base64.
  std::optional<std::string> Der() const;
};

// Who reads the blocks, which decides what a begin line inside a block that has not met its end
// line means.
enum class PemReader {
  // A reader of every block (a CA file, a chain, the keys of a signer): the block lost its end
  // line, and the scan stops there with a fault naming both, never taking in the block after it.
  EveryBlock,
  // A reader of one certificate or key, as OpenSSL's: the block runs to the first end line
  // whatever lines come before it, so that one whose end line is glued to its last Base64 line or
  // indented is still read (its Base64 ends at that line's dashes), the next block with it.
  OneObject,
};

struct PemScan {
  std::vector<PemBlock> blocks;  // the whole blocks, in text order
  std::string fault;             // why the scan stopped before the end: a begin line with no matching end line
};

// The blocks of `text`, as OpenSSL's PEM reader finds them. Line ends may be LF or CR LF; text
// between blocks is skipped. A begin or end line is a whole line: its marker starts the line (a
// line that quotes one after other text is text), and only blanks and the like follow its closing
// dashes. The scan stops at the first begin line whose block is not closed by the end line of the
// same label (before any other begin line, for a reader of every block).
PemScan ScanPem(std::string_view text, PemReader reader = PemReader::EveryBlock);

// The blocks of ScanPem; raises EPEMFile with its fault.
std::vector<PemBlock> PemBlocks(std::string_view text);

// True when `text` holds a begin line (as ScanPem reads one): it is meant as PEM, whole or not.
bool HasPemBeginLine(std::string_view text);

}  // namespace rz::crypto
