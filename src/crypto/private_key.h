// RSA private keys, decoded on first use with a stored password or one asked for by a callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "crypto/x509_certificate.h"

namespace rz::crypto {

// Asked for a key's password: (file name of the key, password to fill in); false gives up.
using KeyPasswordCallback = std::function<bool(const std::string& fileName, SecretText& password)>;

class RSAPrivateKey : public CertificateWrapper {
 public:
  // Holds `keyData` and decodes it at once, except an encrypted PEM key given no password, which
  // waits for SetPassword or a callback. Undecodable data raises EPelkBadKeyPassword.
  RSAPrivateKey(std::string keyData, ContentKind kind = ContentKind::PrivateKey, SecretText password = {});
  ~RSAPrivateKey() override;
  RSAPrivateKey(const RSAPrivateKey&) = delete;
  RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;

  // The decoded key (decodes it on first use; raises EPelkBadKeyPassword when it cannot).
  CryptCertPtr GetCryptCert() override;
  void Clear() override;
  ContentKind GetContentKind() const override { return ContentKind::PrivateKey; }

  EVP_PKEY* GetPKey() { return GetCryptCert()->PrivateKey(); }
  // PKCS#1 v1.5 signature with SHA-256; false with an empty signature when refused.
  bool Sign(std::string_view data, std::string& signature);
  bool MatchesCertificate(const X509Certificate& certificate);
  void SetPasswordCallback(KeyPasswordCallback callback);
  void SetPassword(SecretText password);
  // PKCS#8 PEM, encrypted with AES-256-CBC under `password` (else the stored one) when not empty.
  std::string SaveToPem(const SecretText& password = {});
  // Writes SaveToPem(password) to `fileName` (the key's own file when empty) by WriteSecretFile:
  // readable by its owner only, and a failure leaves the former file whole.
  void SaveToFile(const std::string& fileName, const SecretText& password = {});
  // Opens an envelope or one RSA-OAEP block; empty when nothing decrypts.
  std::string Decrypt(std::string_view data);

 private:
  std::string PemWith(SecretText password);

  SecretText keyData_;
  ContentKind kind_;
  SecretText password_;
  KeyPasswordCallback callback_;
};

using RSAPrivateKeyPtr = std::shared_ptr<RSAPrivateKey>;

}  // namespace rz::crypto
