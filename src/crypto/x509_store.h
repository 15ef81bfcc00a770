// A set of known certificates, some trusted, with OpenSSL chain verification against the trusted ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/certificate_chain.h"

namespace rz::crypto {

struct CertVerifyResult {
  bool trusted = false;
  std::string reason;
  X509CertificatePtr certificate;
};

class X509Store {
 public:
  X509Store() = default;
  X509Store(const X509Store&) = delete;
  X509Store& operator=(const X509Store&) = delete;
  // A store of the *.crt and *.pem files of `dir`, trusting the first certificate of each file.
  static std::shared_ptr<X509Store> CreateFromDirectory(const std::string& dir);

  // {"trusted":[..],"certificates":[..]} with "CN (fingerprint prefix)" entries, for logs.
  std::string AsJsonForDebug() const;
  std::vector<std::string> GetTrustedSubjectNames() const;
  // The OpenSSL store of the trusted certificates, owned by this store.
  X509_STORE* GetOpenSslStore();
  // From the certificate of `fingerprint` up through its issuers the store holds.
  X509CertificatesChain GetCertificatesChainFromFingerprint(const std::string& fingerprint);
  // Verifies `chain` (leaf first) up to a trusted certificate; partial chains are allowed, so a
  // trusted intermediate or leaf suffices. The verdict is kept for 600 s after its last use, for
  // the same chain under the same time rule; any change to the store drops it.
  bool IsTrusted(const X509CertificatesChain& chain, std::string& reason, X509CertificatePtr& trustedCertificate,
                 bool noCheckTime = false);
  std::vector<std::string> GetTrustedFingerprints() const { return trustedOrder_; }
  X509CertificatesChain GetCertificates() const;
  X509CertificatesChain GetTrustedCertificates() const;
  X509CertificatePtr GetCertificateByFingerprint(const std::string& fingerprint) const;
  X509CertificatePtr GetCertificateBySubjectKeyId(const std::string& keyId);

  // True when the certificate is new to the store, or newly trusted.
  bool AddCertificate(const X509CertificatePtr& certificate, bool trusted);
  bool AddX509(ossl::X509Ptr handle, bool trusted);
  // The first certificate of `data` (PEM, else DER); false when none can be read.
  bool AddCertificateData(std::string_view data, bool trusted);
  // Each returns how many certificates were added; trusted are all of them with `trustAll`, or
  // the first with `trustFirst`.
  int AddX509Chain(std::vector<ossl::X509Ptr> handles, bool trustFirst, bool trustAll);
  int AddCertificates(const X509CertificatesChain& chain, bool trustFirst, bool trustAll);
  int AddPem(std::string_view text, bool trustFirst, bool trustAll);
  int AddPemFromFile(const std::string& fileName, bool trustFirst, bool trustAll);
  // Every file of the mask's folder (not below) whose name matches its file-name pattern.
  int AddPemFromMask(const std::string& mask, bool trustFirst, bool trustAll);
  int AddPemFromDirectory(const std::string& dir, bool trustFirst, bool trustAll);
  void ClearCaches();

 private:
  struct CachedVerdict {
    CertVerifyResult result;
    std::chrono::steady_clock::time_point lastUsed;
  };
  bool IsTrustedFingerprint(const std::string& fingerprint) const { return trusted_.count(fingerprint) != 0; }
  void DropExpiredVerdicts();

  // All certificates by fingerprint, with their insertion order; the trusted fingerprints likewise.
  std::unordered_map<std::string, X509CertificatePtr> all_;
  std::vector<std::string> allOrder_;
  std::unordered_set<std::string> trusted_;
  std::vector<std::string> trustedOrder_;

  ossl::StorePtr openSslStore_;
  std::unique_ptr<std::unordered_map<std::string, X509CertificatePtr>> keyIdIndex_;
  std::unordered_map<std::string, CachedVerdict> verdicts_;
};

using X509StorePtr = std::shared_ptr<X509Store>;

}  // namespace rz::crypto
