// Certificate chains (signer first) and the ways to read them from PEM, PKCS#12 and files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/x509_certificate.h"

namespace rz::crypto {

using X509CertificatesChain = std::vector<X509CertificatePtr>;

// Data that should be PEM certificates and is not.
class EPEMFile : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// The certificate blocks of a PEM text in text order, and its traditional RSA key block.
class PEMFile {
 public:
  void Clear();
  void LoadFromText(std::string_view text);
  void AddCertificate(std::string block) { certificates_.push_back(std::move(block)); }
  void SetPrivateKey(std::string block) { privateKey_ = std::move(block); }
  size_t CertificateCount() const { return certificates_.size(); }
  const std::string& GetCertificate(size_t index) const { return certificates_.at(index); }
  const std::string& PrivateKey() const { return privateKey_; }

 private:
  void ExtractBlocks(std::string text);

  std::vector<std::string> certificates_;
  std::string privateKey_;
};

// The GetPem texts of the chain, one after the other (CR LF line ends); "" for an empty chain.
std::string CertificatesChainToPem(const X509CertificatesChain& chain);

// Every certificate block of `text`, in text order. Raises EPEMFile for text that is not PEM,
// and the loading error of a block that is no certificate.
X509CertificatesChain LoadCertificatesFromPem(std::string_view text);

// The certificates OpenSSL reads from `text`, one after the other, each once, in text order.
// Never raises: unreadable data gives an empty chain.
X509CertificatesChain ChainFromPem(std::string_view text);

// ChainFromPem of a file's content (missing file: empty chain); each certificate remembers the file.
X509CertificatesChain ChainFromFile(const std::string& fileName);

// The chain of a certificate file: LoadCertificatesFromPem of a PEM text (LooksLikePem), else the
// PKCS#12 content opened with `password`. A missing file gives an empty chain.
X509CertificatesChain LoadCertificateChainFile(const std::string& fileName, const SecretText& password);

// The first PEM block of `text` of any label, its text unchanged from "-----BEGIN" through the
// dashes that close its end line and the line ends after them, a line feed added when none
// follows; empty when no block is whole.
std::string FirstPemBlock(std::string_view text);

// The certificate then the CA certificates of PKCS#12 data; empty when it cannot be parsed.
X509CertificatesChain LoadCertificatesFromPkcs12(std::string_view data, const SecretText& password);

// The product's built-in code-signing certificate as PEM text.
std::string GetCodeSigningCertificatePem();

}  // namespace rz::crypto
