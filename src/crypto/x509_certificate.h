// The system's X.509 certificate: field accessors in the text forms the store, the signed-JSON
// code and the package code compare, validity, signature checks and envelope encryption.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "crypto/crypt_cert.h"
#include "crypto/digest.h"

namespace rz::crypto {

// Key or certificate data that is PEM text but cannot be decoded with the passwords available.
class EPelkBadKeyPassword : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// True when `data` holds a PEM begin line (HasPemBeginLine): it is meant as PEM, whole or not.
bool LooksLikePem(std::string_view data);

// What certificates and private keys share: the OpenSSL object they wrap and the file they came
// from or were last saved to.
class CertificateWrapper {
 public:
  virtual ~CertificateWrapper() = default;
  virtual CryptCertPtr GetCryptCert() { return crypt_; }
  virtual void Clear();
  virtual ContentKind GetContentKind() const { return ContentKind::Certificate; }
  // {"subject":..,"issuer":..,"fingerprint":..} for logs; "null" when empty, "error: .." on failure.
  std::string AsJsonForDebug();

  const std::string& GetFileName() const { return fileName_; }
  void SetFileName(std::string value) { fileName_ = std::move(value); }

 protected:
  // Loads `data` of `kind`, raising the messages of an unreadable certificate or key.
  void LoadFromData(std::string_view data, ContentKind kind, const SecretText& password);

  CryptCertPtr crypt_;
  std::string fileName_;
};

class X509Certificate;
using X509CertificatePtr = std::shared_ptr<X509Certificate>;

class X509Certificate : public CertificateWrapper {
 public:
  // PEM or DER certificate data, or PKCS#12 with `password`.
  static X509CertificatePtr Create(std::string_view data, ContentKind kind = ContentKind::Certificate,
                                   const SecretText& password = SecretText());
  static X509CertificatePtr CreateFromFile(const std::string& fileName, ContentKind kind = ContentKind::Certificate,
                                           const SecretText& password = SecretText());
  // Wraps a handle, taking over the reference passed in; a null handle gives an empty certificate.
  static X509CertificatePtr CreateFromX509(ossl::X509Ptr handle);

  X509* GetX509() const { return crypt_ ? crypt_->Certificate() : nullptr; }
  // A new reference to the public key (null when empty).
  ossl::PkeyPtr GetPKey() const;

  // The certificate alone as PEM, lines of 64 characters ended by CR LF.
  std::string GetPem() const;
  // Writes GetPem to `fileName`, or to the file it came from when empty, by WriteFileAtomically:
  // a failure leaves the former file whole, and a link in its place is refused.
  void SaveToFile(const std::string& fileName);

  // Checks `signature` of `data`; false with "Error <status>" in `reason` when it does not hold.
  bool VerifySignature(std::string_view data, std::string_view signature, std::string& reason, bool acceptSelfSigned,
                       bool ignoreDates, DateTimeValue atDate = 0) const;
  // `raw`: one RSA-OAEP block; otherwise the envelope (empty when refused).
  std::string Encrypt(std::string_view data, bool raw) const;

  bool IsValid() const;
  bool IsValidAt(DateTimeValue at) const;
  bool IsCA() const;
  bool IsCodeSigning() const;
  bool IsTlsServer() const;
  bool IsTlsClient() const;
  bool IsSelfSigned() const;

  std::string GetSerialNumber() const;
  std::vector<std::string> GetSubjectAltNames() const;
  DateTimeValue GetNotBefore() const;
  DateTimeValue GetNotAfter() const;
  std::string GetSubjectCN() const;
  std::string GetSubjectO() const;
  std::string GetSubjectDN() const;
  std::string GetIssuerCN() const;
  std::string GetIssuerDN() const;
  std::string GetSubjectText() const { return GetSubjectDN(); }
  std::string GetSubjectNameHash() const;
  std::string GetIssuerText() const;
  std::string GetIssuerNameHash() const;
  std::string GetFingerprint(HashAlgorithm algo = HashAlgorithm::Sha256) const;
  std::string GetSubjectKeyId() const;
  std::string GetAuthorityKeyId() const;

  // The DER encoding ("" when empty).
  std::string GetDer() const;
};

// A certificate read from a PEM or DER file.
X509CertificatePtr NewCertificateFromFile(const std::string& fileName);


}  // namespace rz::crypto
