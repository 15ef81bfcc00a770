// Token decryption and the token file hand-over shared by the local-service and cache clients.
#include "server/service_token.h"

#include "common/files.h"
#include "common/log/log.h"
#include "common/text/encoding.h"
#include "crypto/aes_cbc.h"
#include "crypto/passwords.h"
#include "http/http_client.h"

namespace rz::server {
namespace {

constexpr std::string_view kTokenSalt = "qorn";
constexpr int kTokenKeyRounds = 10000;
constexpr size_t kTokenKeySize = 32;

}  // namespace

SecretText NewServiceSecret() { return SecretText(crypto::GenerateRandomPassword(64)); }

SecretText DecryptServiceToken(std::string_view data, const SecretText& secret) {
  SecretText key(crypto::Pbkdf2HmacSha256(secret.str(), kTokenSalt, kTokenKeyRounds, kTokenKeySize));
  SecretText token(crypto::AesCbc(key.str()).Decrypt(data, std::nullopt, crypto::AesPadding::Pkcs7));
  // It goes out as a bearer header: a line break or a NUL would turn every request that carries it
  // into a failure (or a second header line).
  if (!http::IsHeaderSafe(token.str())) throw EPelkException("The service token holds a line break or a NUL character");
  return token;
}

std::optional<SecretText> TakeTokenFile(const std::string& fileName, const SecretText& secret) {
  std::optional<HandedOverFile> file = HandedOverFile::Read(fileName, kTokenFileLimit);
  if (!file || file->Content().empty()) {
    Log(LogLevel::Warning, "Token file " + fileName + " refused: missing, not a small regular file of ours");
    return std::nullopt;
  }
  SecretText token = DecryptServiceToken(file->Content(), secret);
  file->Remove();
  return token;
}

std::optional<SecretText> TokenOfReply(const JsonDoc& reply, const SecretText& secret) {
  if (!reply.IsObject()) return std::nullopt;
  if (const Variant* path = reply.Find("token_filepath")) return TakeTokenFile(path->ToText(), secret);
  if (const Variant* token = reply.Find("token")) {
    std::optional<std::string> data = Base64Decode(token->ToText());
    if (data && !data->empty()) return DecryptServiceToken(*data, secret);
  }
  return std::nullopt;
}

}  // namespace rz::server
