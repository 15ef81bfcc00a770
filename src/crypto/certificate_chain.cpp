// Building certificate chains from PEM text, PKCS#12 data and files.
#include "crypto/certificate_chain.h"

#include <openssl/err.h>

#include <unordered_set>

#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/text/encoding.h"
#include "crypto/pem_certificates.h"

namespace rz::crypto {
namespace {

// The built-in code-signing certificate: Base64 of its PEM text (CR LF line ends).
constexpr std::string_view kCodeSigningCertificate =
    "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tDQpNSUlEWERDQ0FrU2dBd0lCQWdJVVFxUWVCT0Y1M1pwbjE3YWxxckpoeVNVWXN3a3dEUVlKS29aSW"
    "h2Y05BUUVMDQpCUUF3S3pFTk1Bc0dBMVVFQ2d3RVVHVnNhekVhTUJnR0ExVUVBd3dSVUdWc2F5QkRiMlJsSUZOcFoyNXBibWN3DQpIaGNOTWpZeE1q"
    "RXlNVGd6TVRVeVdoY05ORFl4TWpBM01UZ3pNVFV5V2pBck1RMHdDd1lEVlFRS0RBUlFaV3hyDQpNUm93R0FZRFZRUUREQkZRWld4cklFTnZaR1VnVT"
    "JsbmJtbHVaekNDQVNJd0RRWUpLb1pJaHZjTkFRRUJCUUFEDQpnZ0VQQURDQ0FRb0NnZ0VCQU9WaFEzYTNNNXV3MVFqb09DRE1IWTlFZTNBTTEzcW8v"
    "cmprL3NzbVVmeXNrbmVHDQo0VUhyZGR5aWRuc2MwTjBkN2F0YTZGdkg4ZGl5OGRCTGJUdVVoS0FjNm5jNVYvVDdtdTR3RzVwQUZUbHZaZnlRDQpOem"
    "tXS1BWK1JNY0FEWkRVUWl1emhWbjFjQ245TDVPUUYvZVVZSVVIN1htcG5yZ3d1MUdJaUwybzZZTExvRGl0DQozcTlYd0VNRzFEbmlFUDhUTTgxdEhw"
    "VGVVSHd4TGpaaVRLajFtaTdFZ0Qwams2N0pUY1BLTGxZTkJ3Vm91em5MDQpnbUErWE05b3Y5MnVYUnl2enhhVUxpbjA0QTBLZnFyQTlpOGsxMGZzUU"
    "tBTTZtaEtDNVI0U0hXMk8wTnc2TERIDQpoWVErc2twTmRyOFZCSFhLckVmV2ZWcll2YzVnMjROeXpDb2NGUU1DQXdFQUFhTjRNSFl3SFFZRFZSME9C"
    "QllFDQpGSEQ3V21pUGw4MlBEMTd2bnRwMnlkMEVjbDBxTUI4R0ExVWRJd1FZTUJhQUZIRDdXbWlQbDgyUEQxN3ZudHAyDQp5ZDBFY2wwcU1BNEdBMV"
    "VkRHdFQi93UUVBd0lDaERBVEJnTlZIU1VFRERBS0JnZ3JCZ0VGQlFjREF6QVBCZ05WDQpIUk1CQWY4RUJUQURBUUgvTUEwR0NTcUdTSWIzRFFFQkN3"
    "VUFBNElCQVFETDZzMmNyQ2hucXFJMkdTUlZsdW9nDQpyTXg1a0JFeWVOV3hPdU1NRExwN29EOEpnNFQ4eElPa05TTHMxN29KeklncDZ2bFpMZncyOG"
    "REZ0s3aE1wQUcwDQpWNGU1WkcrRDNsNjhYak9yWTlubFVEL29URW82aU5GK0ZaNUljQWVadWtUWVhzaEJBeWZLeXE1QXFLUnUrdmNqDQo5TXJxYll5"
    "a3JYNWpNem8xdlBlTlovYjk1UEkra3JpYWo0WWtaTSs2Mzl0dTdqY1hHNDRXWWtnMXlIWUNoS2p2DQpIdXZsNEtYUUgrQ1kwRXRQM0tXYzFhSmE5Um"
    "FzZ2NJaTVmQ1pTSzVEZzJvUTJSblIzZjRKNi9qa2VONktxblFPDQpLVnZGNVpKUnVwRUdWNCs3aUhvRy80bU02OHJxOHZKd3Nncms3UnJUNU9wT3NG"
    "bjA5Qi94b3pZZHVuVDJqQlBODQotLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tDQo=";

}  // namespace

std::string CertificatesChainToPem(const X509CertificatesChain& chain) {
  std::string pem;
  // Each certificate's own PEM text, in chain order.
  for (const auto& cert : chain) pem += cert->GetPem();
  return pem;
}

X509CertificatesChain LoadCertificatesFromPem(std::string_view text) {
  // Text that is not PEM is refused before any parsing, with its own message; unlike
  // ReadChainFromPem, any fault raises and duplicates are kept.
  if (!LooksLikePem(text)) throw EPEMFile("Unable to load certificates from supplied data. Not PEM data.");
  PemCertificates read = ReadPemCertificates(text);
  if (!read.fault.empty()) throw EPEMFile(read.fault);
  X509CertificatesChain chain;
  for (ossl::X509Ptr& certificate : read.certificates)
    chain.push_back(X509Certificate::CreateFromX509(std::move(certificate)));
  return chain;
}

PemChain ReadChainFromPem(std::string_view text) {
  PemCertificates read = ReadPemCertificates(text);
  // On a fault no certificate is returned, only the fault text, so a store never receives the
  // certificates that come before a bad block.
  if (!read.fault.empty()) return {{}, std::move(read.fault)};
  PemChain result;
  std::unordered_set<std::string> seen;
  for (ossl::X509Ptr& certificate : read.certificates) {
    auto cert = X509Certificate::CreateFromX509(std::move(certificate));
    // A certificate listed twice is kept once, where it first appears.
    if (seen.insert(cert->GetFingerprint(HashAlgorithm::Sha256)).second) result.chain.push_back(std::move(cert));
  }
  // The count logged is taken after duplicates are dropped.
  if (LogFamily::Default().Enabled(LogLevel::Trace))
    Log(LogLevel::Trace, std::to_string(result.chain.size()) + " loaded certificates from pemdata");
  return result;
}

namespace {

// The chain read; a fault, for which the chain is empty, is told in the log, as the callers of a
// chain for a store go on without it.
X509CertificatesChain LoggedChain(PemChain read, const std::string& source) {
  // The chain is empty after a fault, so the log is the only place a caller's user can learn why.
  if (!read.fault.empty()) Log(LogLevel::Error, "No certificate read from " + source + ": " + read.fault);
  return std::move(read.chain);
}

}  // namespace

X509CertificatesChain ChainFromPem(std::string_view text) { return LoggedChain(ReadChainFromPem(text), "PEM text"); }

X509CertificatesChain ChainFromFile(const std::string& fileName) {
  // A missing file is read as empty text instead of raising.
  const std::string text = FileExists(fileName) ? FileToString(fileName, kConfigFileReadLimit) : std::string();
  X509CertificatesChain chain = LoggedChain(ReadChainFromPem(text), fileName);
  // Set after loading so that each certificate records the file it came from.
  for (auto& cert : chain) cert->SetFileName(fileName);
  return chain;
}

X509CertificatesChain LoadCertificateChainData(std::string_view content, const SecretText& password) {
  // Anything LooksLikePem rejects, garbage included, goes to PKCS#12, which gives an empty chain
  // instead of raising; a faulty PEM text still raises.
  if (LooksLikePem(content)) return LoadCertificatesFromPem(content);
  return LoadCertificatesFromPkcs12(content, password);
}

X509CertificatesChain LoadCertificateChainFile(const std::string& fileName, const SecretText& password) {
  if (!FileExists(fileName)) return {};
  return LoadCertificateChainData(FileToString(fileName, kConfigFileReadLimit), password);
}

X509CertificatesChain LoadCertificatesFromPkcs12(std::string_view data, const SecretText& password) {
  X509CertificatesChain chain;
  auto bio = ossl::ReadBio(data);
  OpenSslWork work;  // the decoding and the key derivation of the password: processor work
  ossl::Pkcs12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
  X509* cert = nullptr;
  STACK_OF(X509)* extra = nullptr;
  if (p12 && PKCS12_parse(p12.get(), password.str().c_str(), nullptr, &cert, &extra) == 1) {
    // The stack is owned before the loop so it is freed on every exit once its certificates have
    // been shifted out.
    ossl::X509StackPtr others(extra);
    if (cert) chain.push_back(X509Certificate::CreateFromX509(ossl::X509Ptr(cert)));
    // Shifting from the front keeps the CA certificates in their stack order after the main
    // certificate.
    while (others && sk_X509_num(others.get()) > 0)
      chain.push_back(X509Certificate::CreateFromX509(ossl::X509Ptr(sk_X509_shift(others.get()))));
  }
  // Clears the errors that a failed decode or a wrong password leaves, since failure here is
  // reported only as an empty chain.
  ERR_clear_error();
  return chain;
}

// A constant that fails to decode gives "" instead of raising.
std::string GetCodeSigningCertificatePem() { return Base64Decode(kCodeSigningCertificate).value_or(std::string()); }

}  // namespace rz::crypto
