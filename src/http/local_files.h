// Local files as the HTTP helpers see them: file URLs and modification times.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_url.h"

namespace rz::http {

// The local file a file:// URL names: its percent-decoded path, for an empty host, "localhost"
// or this machine's host name; nothing for another host.
std::optional<std::string> LocalFileOfUrl(std::string_view url);
std::optional<std::string> LocalFileOfUrl(const ParsedUrl& url);

// Modification time of a file in seconds since 1970, or -1.
int64_t FileModificationTime(const std::string& path);

}  // namespace rz::http
