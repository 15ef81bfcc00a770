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
  // to the chain's first certificate, or whose certificate does not allow digital signatures.
  PelkSigner(CryptCertPtr key, X509CertificatesChain chain);

  const CryptCertPtr& GetPrivateKey() const { return key_; }
  // "<CN> issued by <issuer>", or "Unassigned" with no chain.
  std::string GetDescription() const;
  bool IsCodeSigning() const;
  std::string GetCertificatesPem() const;
  // RSA PKCS#1 v1.5 signature with SHA-256; raises when the key refuses to sign.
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
  EPelkException RefusedToSign() const;

  CryptCertPtr key_;
  X509CertificatesChain chain_;
};

// The signing key of `keyText` opened with `password`: with a chain, the key of its first
// certificate (of several keys, that one); without, a key and the certificate held with it.
// Raises EPEMFile for a PEM block cut short, else EPelkBadKeyPassword when no key can be read with
// `password`.
CryptCertPtr LoadSignerKey(std::string_view keyText, const SecretText& password, const X509CertificatesChain& chain);

// A signer over the key of `keyPath` (LoadSignerKey) and the chain of `certificatePath`
// (LoadCertificateChainData): a certificate file may hold keys too, which are not its chain.
std::unique_ptr<PelkSigner> PelkSignerFromFiles(const std::string& certificatePath, const std::string& keyPath,
                                                const SecretText& password);

class PelkSignatureChecker {
 public:
  // A store of the certificates of `pemText`, trusting the first of the text; a text with a
  // block that cannot be read gives an empty store, and PemFault says why.
  explicit PelkSignatureChecker(std::string_view pemText);
  explicit PelkSignatureChecker(X509StorePtr store) : store_(std::move(store)) {}

  const X509StorePtr& GetStore();
  const std::string& PemFault() const { return pemFault_; }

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
  std::string pemFault_;
};

}  // namespace rz::crypto
