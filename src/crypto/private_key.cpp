// Lazy decoding of private keys, password wiping, and the key operations.
#include "crypto/private_key.h"

#include <openssl/pem.h>

#include "common/files.h"
#include "common/secret_text.h"

namespace rz::crypto {
namespace {

// A key is tried this many times: with the stored password, then once per callback answer.
constexpr int kLoadAttempts = 3;

}  // namespace

RSAPrivateKey::RSAPrivateKey(std::string keyData, ContentKind kind, SecretText password)
    : keyData_(std::move(keyData)), kind_(kind), password_(std::move(password)) {
  bool waitsForPassword =
      LooksLikePem(keyData_.str()) && keyData_.str().find("ENCRYPTED") != std::string::npos && password_.empty();
  if (!waitsForPassword) GetCryptCert();
}

RSAPrivateKey::~RSAPrivateKey() = default;

void RSAPrivateKey::Clear() {
  CertificateWrapper::Clear();
  keyData_.Wipe();
  kind_ = GetContentKind();
}

CryptCertPtr RSAPrivateKey::GetCryptCert() {
  if (crypt_) return crypt_;
  if (keyData_.empty() && !fileName_.empty()) keyData_ = SecretText(FileToString(fileName_, kKeyFileReadLimit));
  // The three tries only give the callback more chances at the password: the signature digest
  // stays SHA-256 whichever try succeeds, since every verifier of ours expects it.
  for (int attempt = 0; attempt < kLoadAttempts && !crypt_; ++attempt) {
    crypt_ = CryptCert::Load(keyData_.str(), kind_, password_);
    if (crypt_ || !callback_) continue;
    SecretText asked;
    if (callback_(fileName_, asked)) crypt_ = CryptCert::Load(keyData_.str(), kind_, asked);
  }
  password_.Wipe();
  if (!crypt_) throw EPelkBadKeyPassword("Can't decrypt private key with given password");
  return crypt_;
}

bool RSAPrivateKey::Sign(std::string_view data, std::string& signature) {
  signature = GetCryptCert()->Sign(data);
  return !signature.empty();
}

bool RSAPrivateKey::MatchesCertificate(const X509Certificate& certificate) {
  return KeyMatchesCertificate(certificate.GetX509(), GetPKey());
}

void RSAPrivateKey::SetPasswordCallback(KeyPasswordCallback callback) {
  callback_ = std::move(callback);
  password_.Wipe();
}

void RSAPrivateKey::SetPassword(SecretText password) {
  password_ = std::move(password);
}

std::string RSAPrivateKey::SaveToPem(const SecretText& password) {
  // The stored password is read before the load that wipes it.
  return PemWith(password.empty() ? password_ : password);
}

// `used` is a copy: the stored password it may be is wiped by the load below.
std::string RSAPrivateKey::PemWith(SecretText used) {
  EVP_PKEY* key = GetPKey();
  auto bio = ossl::WriteBio();
  OpenSslWork work;  // the key's encoders are fetched, and an encrypted one draws its salt
  int written = used.empty() ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), used.data(),
                                                             static_cast<int>(used.size()), nullptr, nullptr);
  if (written != 1) throw EPelkException("Unable to write private key: " + ossl::TakeErrorText());
  return ossl::BioText(bio.get());
}

void RSAPrivateKey::SaveToFile(const std::string& fileName, const SecretText& password) {
  const std::string target = fileName.empty() ? fileName_ : fileName;
  SecretText pem(PemWith(password));
  // Without a password of its own, the file holds the key in the clear: owner-only either way.
  WriteSecretFile(target, pem.str());
  fileName_ = target;
}

std::string RSAPrivateKey::Decrypt(std::string_view data) { return GetCryptCert()->Decrypt(data); }

}  // namespace rz::crypto
