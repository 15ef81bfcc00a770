// Two files that are only good together, such as a client certificate and its private key:
// replaced, deleted and read as one within the process, so that no reader takes one file of a
// new pair beside the other of an old one, or finds one of them gone and the other there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret_text.h"

namespace rz {

struct FilePair {
  std::string first;   // the certificate
  std::string second;  // the private key, read as a secret
};

// Writes each content into a new file beside its name, readable by its owner only (a link or
// anything but a regular file in the way is refused), flushes both, then renames both into place
// together, the second first. A failure before the renames leaves the old pair as it was. Should
// the first file's rename fail after the second's, the new second file is taken away again: what
// is left is the old first file, if there was one, with no second file, which reads as that
// second file missing (the error says so when even that removal failed).
void ReplaceFilePair(const FilePair& names, std::string_view firstContent, std::string_view secondContent);

// Deletes both files (a link is removed, not followed).
void DeleteFilePair(const FilePair& names);

struct FilePairRead {
  std::string first;
  SecretText second;
  std::string firstError;  // why the file could not be read; "" when it was
  std::string secondError;
  // The pair was deleted by DeleteFilePair and neither file is back: there is no pair to present,
  // as for a name that was never set.
  bool withdrawn = false;
};

// Both files as they are at one moment, each by the bounded reader with its own size bound.
FilePairRead ReadFilePair(const FilePair& names, uint64_t firstMaxSize, uint64_t secondMaxSize);

}  // namespace rz
