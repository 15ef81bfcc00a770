// Signing JSON objects with a private key and its certificate chain, and checking such objects
// against a store of trusted certificates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "crypto/x509_store.h"

namespace rz::crypto {

using AttributeNames = std::vector<std::string>;

class PelkSigner {
 public:
  // `key` holds the private key (and maybe its certificate). With an empty chain, the chain is
  // the certificate `key` holds; a key without one raises, and so does a key that does not belong
  // to the chain's first certificate.
  PelkSigner(CryptCertPtr key, X509CertificatesChain chain);

  const CryptCertPtr& GetPrivateKey() const { return key_; }
  // "<CN> issued by <issuer>", or "Unassigned" with no chain.
  std::string GetDescription() const;
  bool IsCodeSigning() const;
  std::string GetCertificatesPem() const;
  // RSA PKCS#1 v1.5 signature with SHA-256; empty when the key refuses to sign.
  std::string Sign(std::string_view data) const;

  // Adds signature_date, signer, signer_fingerprint (when listed), signer_certificate (when
  // asked or listed), signed_attributes and signature to `doc`. The names signed are
  // `attributes`, or all members of `doc` when empty. `date` <= 0 is now (UTC). Raises, leaving
  // `doc` as it was, when the signer has no certificate or the key refuses to sign.
  void SignJsonDoc(JsonDoc& doc, const AttributeNames& attributes, bool includeCertificate, bool joinAttributes,
                   DateTimeValue date) const;
  void SignSuperObject(const SuperObjectPtr& object, const AttributeNames& attributes, bool includeCertificate,
                       bool joinAttributes, DateTimeValue date) const;

 private:
  CryptCertPtr key_;
  X509CertificatesChain chain_;
};

// A signer over the key of `keyPath` and the chain of `certificatePath` (LoadCertificateChainFile).
// When the two paths differ, the first PEM block of the certificate file is put before the key
// file's text, so that the key is read with its certificate: of several keys, the one that belongs
// to it. Raises EPelkBadKeyPassword when the key cannot be read with `password`.
std::unique_ptr<PelkSigner> PelkSignerFromFiles(const std::string& certificatePath, const std::string& keyPath,
                                                const SecretText& password);

class PelkSignatureChecker {
 public:
  // A store of the certificates of `pemText`, trusting the first of the text.
  explicit PelkSignatureChecker(std::string_view pemText);
  explicit PelkSignatureChecker(X509StorePtr store) : store_(std::move(store)) {}

  const X509StorePtr& GetStore();

  // Checks `signature` of `data` with `certificate` and the trust of that certificate (time
  // checked), or, without a certificate, with each trusted certificate in turn.
  bool CheckDataSignature(std::string_view data, const X509CertificatePtr& certificate, std::string_view signature,
                          std::string& reason, bool ignoreDates, DateTimeValue atDate);
  // The same with the signer's whole chain, its trust verified under `noCheckTime`.
  bool CheckChainSignature(std::string_view data, const X509CertificatesChain& chain, std::string_view signature,
                           std::string& reason, bool ignoreDates, DateTimeValue atDate, bool noCheckTime);

  // Checks a signed object: the required names signed, the age (when `ttlDays` >= 1), the
  // signer's trust and the signature. The reason says why, or "OK: Signed properly...".
  bool CheckJsonSignature(const JsonDoc& doc, std::string& reason, int ttlDays = 0,
                          const AttributeNames& requiredAttributes = {}, bool noCheckTime = false);
  bool CheckSuperObjectSignature(const SuperObjectPtr& object, std::string& reason, int ttlDays = 0,
                                 const AttributeNames& requiredAttributes = {}, bool noCheckTime = false);

 private:
  X509StorePtr store_;
};

}  // namespace rz::crypto
