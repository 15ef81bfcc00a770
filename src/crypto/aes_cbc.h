// AES in CBC mode with PKCS#7 padding or with ciphertext stealing (variant CS3), and the
// PBKDF2 key derivation of the PKCS#7 helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rz::crypto {

enum class AesPadding { Pkcs7, CiphertextStealing };

// Errors read "TAesCbc.<method>...", the class name callers have always matched.
class AesCbc {
 public:
  static constexpr size_t kBlockSize = 16;

  // A raw key of 16, 24 or 32 bytes (AES-128, -192, -256).
  explicit AesCbc(std::string_view key);

  // With an IV, its first 16 bytes are used and the output has no IV prefix; without one a
  // random IV is drawn and put before the ciphertext.
  std::string Encrypt(std::string_view data, const std::optional<std::string>& iv, AesPadding padding) const;
  // With an IV, its first 16 bytes are used; without one it is taken from the first 16 bytes of data.
  std::string Decrypt(std::string_view data, const std::optional<std::string>& iv, AesPadding padding) const;

  std::string EncryptPkcs7(std::string_view data, std::string_view iv) const;
  std::string DecryptPkcs7(std::string_view data, std::string_view iv) const;
  // The output has the input's length; 16 bytes are one plain CBC block, the last two blocks of
  // longer data are always swapped, data of 1 to 15 bytes is refused.
  std::string EncryptCts(std::string_view data, std::string_view iv) const;
  std::string DecryptCts(std::string_view data, std::string_view iv) const;

 private:
  std::string Cbc(std::string_view data, std::string_view iv, bool encrypt) const;
  std::string EcbDecryptBlock(std::string_view block) const;

  std::string key_;
};

// PBKDF2 with HMAC-SHA-256 (rounds below 1 count as 1). An empty salt is replaced by a fixed one.
std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, int rounds, size_t length);

}  // namespace rz::crypto
