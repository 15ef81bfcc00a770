// The bearer tokens of the agent's local services: sent encrypted under a key derived from a
// one-time secret of the client, in a file the service names or Base64 in its reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json_doc.h"
#include "common/secret_text.h"

namespace rz::server {

// A token file is a few hundred bytes; anything larger is not one.
inline constexpr uint64_t kTokenFileLimit = 64 * 1024;

// A new one-time secret of 64 random characters.
SecretText NewServiceSecret();

// Decrypts `data` (a 16-byte IV, then AES-256-CBC with PKCS#7 padding) under the key PBKDF2-HMAC-SHA256
// derives from `secret`; raises when it does not decrypt.
SecretText DecryptServiceToken(std::string_view data, const SecretText& secret);

// The encrypted token a file named by a service holds: read, then deleted, by the rules of
// TakeHandedOverFile. Nothing when the file is missing or refused.
std::optional<std::string> TakeTokenFile(const std::string& fileName);

// The encrypted token of a reply object: the content of the file named by "token_filepath" when
// present, else the Base64 of "token". Nothing when neither gives data.
std::optional<std::string> EncryptedTokenOfReply(const JsonDoc& reply);

}  // namespace rz::server
