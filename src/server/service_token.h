// The bearer tokens of the agent's local services: sent encrypted under a key derived from a
// one-time secret of the client, in a file the service names or Base64 in its reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "common/values/json_doc.h"

namespace rz::server {

// A token file is a few hundred bytes; anything larger is not one.
inline constexpr uint64_t kTokenFileLimit = 64 * 1024;

// A new one-time secret of 64 random characters.
SecretText NewServiceSecret();

// Decrypts `data` (a 16-byte IV, then AES-256-CBC with PKCS#7 padding) under the key PBKDF2-HMAC-SHA256
// derives from `secret`; raises when it does not decrypt, or not to a token a header line can carry.
SecretText DecryptServiceToken(std::string_view data, const SecretText& secret);

// The token held by a file that a service named (read by the rules of HandedOverFile), decrypted
// under `secret`. The file is deleted only once it decrypted: the name comes off the wire, and a
// file the service did not write for this exchange stays where it is. Nothing when the file is
// missing, refused or empty; raises, leaving the file, when it does not decrypt.
std::optional<SecretText> TakeTokenFile(const std::string& fileName, const SecretText& secret);

// The token of a reply object: from the file named by "token_filepath" when present, else from
// the Base64 of "token", decrypted under `secret`. Nothing when neither gives data; raises when
// the data does not decrypt.
std::optional<SecretText> TokenOfReply(const JsonDoc& reply, const SecretText& secret);

}  // namespace rz::server
