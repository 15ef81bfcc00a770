// File-system helpers of the HTTP helpers: the per-user temporary folder, safe file names,
// atomic writes and local file URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rz::http {

// <home>/.local/pelk/tmp/ with a trailing "/", created private (0700) when absent; "" when it
// cannot be created.
std::string UserTempDir();

// The name without "..", path separators, control and shell-special characters, trimmed.
std::string SanitizeFileName(std::string_view name);

// Writes `content` to `path` through a temporary file of the same folder renamed into place, so
// that a reader never sees half a file. False when it could not.
bool WriteFileAtomically(const std::string& path, std::string_view content, bool flush);

// The local file a file:// URL names: its percent-decoded path, for an empty host, "localhost"
// or this machine's host name; nothing for another host.
std::optional<std::string> LocalFileOfUrl(std::string_view url);

// Modification time of a file in seconds since 1970, or -1.
int64_t FileModificationTime(const std::string& path);

}  // namespace rz::http
