// Token decryption and the token file hand-over shared by the local-service and cache clients.
#include "server/service_token.h"

#include "common/encoding.h"
#include "common/files.h"
#include "common/log.h"
#include "crypto/aes_cbc.h"
#include "crypto/passwords.h"

namespace rz::server {
namespace {

constexpr std::string_view kTokenSalt = "qorn";
constexpr int kTokenKeyRounds = 10000;
constexpr size_t kTokenKeySize = 32;

}  // namespace

SecretText NewServiceSecret() { return SecretText(GenerateRandomPassword(64)); }

SecretText DecryptServiceToken(std::string_view data, const SecretText& secret) {
  SecretText key(Pbkdf2HmacSha256(secret.str(), kTokenSalt, kTokenKeyRounds, kTokenKeySize));
  return SecretText(AesCbc(key.str()).Decrypt(data, std::nullopt, AesPadding::Pkcs7));
}

std::optional<std::string> TakeTokenFile(const std::string& fileName) {
  std::optional<std::string> data = TakeHandedOverFile(fileName, kTokenFileLimit);
  if (!data) Log(LogLevel::Warning, "Token file " + fileName + " refused: missing, not a small regular file of ours");
  return data;
}

std::optional<std::string> EncryptedTokenOfReply(const JsonDoc& reply) {
  if (!reply.IsObject()) return std::nullopt;
  if (const Variant* path = reply.Find("token_filepath")) {
    std::optional<std::string> data = TakeTokenFile(path->ToText());
    if (data && !data->empty()) return data;
  } else if (const Variant* token = reply.Find("token")) {
    std::optional<std::string> data = Base64Decode(token->ToText());
    if (data && !data->empty()) return data;
  }
  return std::nullopt;
}

}  // namespace rz::server
