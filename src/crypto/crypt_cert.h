// The OpenSSL-backed certificate object: an X509 certificate, a private key, or both, with the
// RSA operations (PKCS#1 v1.5 signatures with SHA-256, the envelope and OAEP encryption) over them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/secret_text.h"

#include "crypto/ossl.h"
#include "crypto/utc_time.h"

namespace rz::crypto {

// What a load or a save is about.
enum class ContentKind : uint8_t { Certificate = 0, CertificateWithKey = 1, PrivateKey = 2 };

// The outcome of a signature check with a certificate, in the order of its status names.
enum class CertValidity : uint8_t {
  Unknown,
  ValidSigned,
  ValidSelfSigned,
  NotSupported,
  BadParameter,
  Corrupted,
  InvalidDate,
  UnknownAuthority,
  DeprecatedAuthority,
  InvalidSignature,
  Revoked,
  WrongUsage,
};
const char* CertValidityName(CertValidity status);

// Usage tests read OpenSSL's usage masks as signed 32-bit numbers: a certificate without the
// extension reports every bit set, which reads as negative and so holds none of the usages.
bool HasKeyUsage(X509* cert, uint32_t usage);
bool HasExtendedKeyUsage(X509* cert, uint32_t usage);

// True when `key` is the private key of the public key `cert` carries.
bool KeyMatchesCertificate(X509* cert, EVP_PKEY* key);

// Gives the password of an encrypted key; asked only once a key turns out to be encrypted.
using KeyPasswordSource = std::function<SecretText()>;

struct PrivateKeyRead {
  ossl::PkeyPtr key;
  bool badPassword = false;  // an encrypted key that the password did not open
  std::string error;         // OpenSSL's text when no key was read
};

// The one private-key reader: PEM (traditional, PKCS#8, PKCS#8 encrypted), then DER (PKCS#8
// encrypted or plain). The password is asked for at most once.
PrivateKeyRead ReadPrivateKey(std::string_view data, const KeyPasswordSource& password);

class CryptCert {
 public:
  // Loads PEM or DER data: a certificate (PKCS#12 with `password` too), a certificate with its
  // private key, or a private key alone (PEM, DER, PKCS#8 encrypted with `password`, PKCS#12).
  // Null when nothing of the kind can be read. Of several PEM keys in `data`, the one that belongs
  // to `keyOwner` (for a certificate with its key, by default the certificate read) is taken,
  // else the first that can be read.
  static std::shared_ptr<CryptCert> Load(std::string_view data, ContentKind kind, const SecretText& password,
                                         X509* keyOwner = nullptr);
  // Wraps a certificate handle, taking over the reference passed in.
  static std::shared_ptr<CryptCert> FromX509(ossl::X509Ptr cert);

  X509* Certificate() const { return cert_.get(); }
  EVP_PKEY* PrivateKey() const { return key_.get(); }
  // The public key: the certificate's, else the private key's own.
  EVP_PKEY* PublicKey() const;

  // PKCS#1 v1.5 signature of `data` with SHA-256; empty when no private key is held, or when the
  // certificate held with it lacks the digitalSignature usage.
  std::string Sign(std::string_view data) const;
  // Checks `signature` of `data` with the certificate's public key.
  CertValidity Verify(std::string_view data, std::string_view signature, bool ignoreDates, DateTimeValue atDate) const;

  // The envelope: a random AES-128-CTR key sealed to the public key with PKCS#1 v1.5, then
  // IV (16) | length of data (4, little-endian) | length E of the sealed key (2, little-endian) |
  // sealed key (E) | ciphertext. Empty when the certificate may not encipher data, or for data
  // of 0 or more than 128 MiB.
  std::string EncryptEnvelope(std::string_view data) const;
  // One RSA-OAEP block (SHA-1 for OAEP and MGF1). Raises OpenSSL's error.
  std::string EncryptOaep(std::string_view data) const;
  // Opens an envelope, else one OAEP block, with the private key; empty when neither opens.
  std::string Decrypt(std::string_view data) const;

 private:
  CryptCert() = default;
  std::string OpenEnvelope(std::string_view data) const;
  std::string DecryptOaep(std::string_view data) const;

  ossl::X509Ptr cert_;
  ossl::PkeyPtr key_;
};

using CryptCertPtr = std::shared_ptr<CryptCert>;

}  // namespace rz::crypto
