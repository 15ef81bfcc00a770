// The parts of the download routine that its peer-cache road shares.
#pragma once

#include <cstdint>
#include <string>

#include "http/http_client.h"
#include "http/http_url.h"
#include "download/pelk_wget.h"

namespace rz::download {

// The direct download of Url (no peer cache); the audit hook is told only when `audit`.
bool PelkWgetDirect(const std::string& url, std::string& destFile, const PelkWgetOptions& options, bool audit);
// Where a download of Url into destFile ("" or a directory allowed) writes the file.
std::string ResolveDownloadDestination(const http::ParsedUrl& url, const std::string& destFile);
// One transfer into "<dest>.part" (a ".part" left by an earlier attempt is continued by a range
// request when `resume`), hashed as it is written with the digest that the length of hashHex
// names: none for "", and any length but MD5's, SHA-1's or SHA-256's raises before the file is
// touched.
struct DownloadAttempt {
  http::HttpResult result;
  bool hashMatches = true;
  std::string actualHash;
  bool resumed = false;
};
DownloadAttempt DownloadOnce(http::HttpClient& client, http::HttpTransfer transfer, const std::string& partPath,
                             const std::string& hashHex, bool resume, http::HttpResponse& response,
                             const std::string& certificatePath);
// Puts the complete file partPath, written beside destFile (in its folder), in destFile's place by
// the one safe writer (flushed, the owner and mode of a file it replaces kept, a link there
// refused), with the server's date when fileTime is not negative. partPath stays when it raises.
void CommitPart(const std::string& partPath, const std::string& destFile, int64_t fileTime);

// Whether the file's MD5, SHA-1 or SHA-256 (by the hash's length) is hashHex, ignoring case.
bool FileHasHash(const std::string& path, const std::string& hashHex);
// The same for the regular file open on fd, read from its first byte.
bool DescriptorHasHash(int fd, const std::string& hashHex);

}  // namespace rz::download
