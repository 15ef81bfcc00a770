// Whole-file reads and writes of the certificate code.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// The whole content of a file; raises "Unable to open file <name>" when it cannot be read.
std::string ReadCertificateFile(const std::string& fileName);
// Like FileToString, but an empty text for a file that is missing or unreadable.
std::string FileToStringOrEmpty(const std::string& fileName);

// Replaces the file's content. A secret file (a private key) is made readable by its owner only,
// whether it is new or not, before any byte is written.
void WriteCertificateFile(const std::string& fileName, std::string_view content, bool secret = false);

}  // namespace rz
