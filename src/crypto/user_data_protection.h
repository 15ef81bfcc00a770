// Per-user data protection: data enciphered by one operating-system account, readable back by the
// same account in any later process and by no other.
#pragma once

#include <string>
#include <string_view>

#include "common/secret_text.h"

namespace rz::crypto {

// AES-256-GCM under a key derived (HMAC-SHA-256) from `appSecret` and a random per-user master
// secret. The master secret lives in a 0600 file of the user's configuration folder, made once,
// exclusively, and refused when another account owns it or others may read it. The result is
// version byte, nonce, ciphertext and tag. Raises EPelkException when the master secret cannot be
// made or read.
std::string ProtectUserData(std::string_view data, std::string_view appSecret);
// The data back; empty when it cannot be deciphered (another account, another secret, damaged
// text, no master secret).
SecretText TryUnprotectUserData(std::string_view protectedData, std::string_view appSecret);

// The file that holds the master secret of the current user.
std::string UserDataKeyFileName();

}  // namespace rz::crypto
