// The client certificate and key files that a login of this process makes for itself: named after
// the process, the application, the server and the user, in the user's private temporary folder,
// readable by their owner only and deleted when the process ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"

namespace rz::server {

struct DefaultClientFiles {
  std::string certificate;  // <user temp dir>/tc-<md5>.crt
  std::string key;          // the same name with ".pem"
};

// The names for this process: "tc-" and the lower-case hex MD5 of "<pid>#<application>#<server
// URL>#<user>". Another process has another pid and so never finds them.
DefaultClientFiles DefaultClientFilesFor(std::string_view applicationName, std::string_view serverUrl,
                                         std::string_view user);

// The password of every key this process writes to `files`: drawn at the first call, then the
// same for the life of the process, so that the password a login handed out (or that a session
// holds) opens the key of any later login of the same user.
SecretText DefaultClientKeyPassword(const DefaultClientFiles& files);
// That password when it was drawn already; nothing otherwise (and none is drawn).
std::optional<SecretText> KnownDefaultClientKeyPassword(const DefaultClientFiles& files);

// Replaces both files as one pair, each made for its owner only with a link in its place refused,
// never followed: no request of this process presents the new certificate with the old key (see
// ReplaceFilePair). Both are registered for deletion at process exit.
void WriteDefaultClientFiles(const DefaultClientFiles& files, std::string_view certificatePem,
                             std::string_view keyPem);

// Deletes both files as one pair when they exist (a link is removed, not followed).
void DeleteDefaultClientFiles(const DefaultClientFiles& files);

}  // namespace rz::server
