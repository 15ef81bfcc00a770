// The client certificate and key files that a login of this process makes for itself: named after
// the process, the application, the server and the user, in the user's private temporary folder,
// readable by their owner only and deleted when the process ends.
#pragma once

#include <string>
#include <string_view>

namespace rz::server {

struct DefaultClientFiles {
  std::string certificate;  // <user temp dir>/tc-<md5>.crt
  std::string key;          // the same name with ".pem"
};

// The names for this process: "tc-" and the lower-case hex MD5 of "<pid>#<application>#<server
// URL>#<user>". Another process has another pid and so never finds them.
DefaultClientFiles DefaultClientFilesFor(std::string_view applicationName, std::string_view serverUrl,
                                         std::string_view user);

// Replaces the content of one of these files, flushed to disk: the file is made for its owner only
// and a link in its place is refused, never followed. Registered for deletion at process exit.
void WriteDefaultClientFile(const std::string& fileName, std::string_view content);

// Deletes both files when they exist (a link is removed, not followed).
void DeleteDefaultClientFiles(const DefaultClientFiles& files);

}  // namespace rz::server
