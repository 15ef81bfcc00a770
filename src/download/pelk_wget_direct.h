// The parts of the download routine that its peer-cache road shares.
#pragma once

#include <cstdint>
#include <string>

#include "http/http_url.h"
#include "download/pelk_wget.h"

namespace rz {

// The direct download of Url (no peer cache); the audit hook is told only when `audit`.
bool PelkWgetDirect(const std::string& url, std::string& destFile, const PelkWgetOptions& options, bool audit);
// Where a download of Url into destFile ("" or a directory allowed) writes the file.
std::string ResolveDownloadDestination(const ParsedUrl& url, const std::string& destFile);
// Whether the file's MD5, SHA-1 or SHA-256 (by the hash's length) is hashHex, ignoring case.
bool FileHasHash(const std::string& path, const std::string& hashHex);

}  // namespace rz
