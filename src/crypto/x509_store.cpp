// Certificate store: ordered maps of certificates, the lazily built OpenSSL store, the key-id
// index and the verdict cache.
#include "crypto/x509_store.h"

#include <openssl/err.h>

#include <algorithm>

#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/values/json_writer.h"
#include "crypto/pem_certificates.h"

namespace rz::crypto {
namespace {

constexpr auto kVerdictLifetime = std::chrono::seconds(600);
constexpr int kVerifyDepth = 5;

void Trace(const std::string& text) {
  if (LogFamily::Default().Enabled(LogLevel::Enter)) Log(LogLevel::Enter, text);
}

std::string FileNamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Only the first certificate of each file is trusted; the rest are known but untrusted, available
// as intermediates.
std::shared_ptr<X509Store> X509Store::CreateFromDirectory(const std::string& dir) {
  auto store = std::make_shared<X509Store>();
  store->AddPemFromDirectory(dir, true, false);
  return store;
}

// Each entry pairs the subject CN with the first 8 characters of the fingerprint. A fingerprint
// absent from all_ gives an empty CN, and an empty store gives "{}".
std::string X509Store::AsJsonForDebug() const {
  auto entries = [this](const std::vector<std::string>& fingerprints) {
    std::string list = "[";
    for (const std::string& fingerprint : fingerprints) {
      if (list.size() > 1) list += ',';
      auto found = all_.find(fingerprint);
      std::string cn = found != all_.end() ? found->second->GetSubjectCN() : std::string();
      AppendJsonString(list, cn + " (" + fingerprint.substr(0, 8) + ")");
    }
    return list + "]";
  };
  std::string json = "{";
  if (!trustedOrder_.empty()) json += "\"trusted\":" + entries(trustedOrder_);
  if (!allOrder_.empty()) json += std::string(json.size() > 1 ? "," : "") + "\"certificates\":" + entries(allOrder_);
  return json + "}";
}

std::vector<std::string> X509Store::GetTrustedSubjectNames() const {
  std::vector<std::string> names;
  for (const auto& cert : GetTrustedCertificates()) names.push_back(cert->GetSubjectDN());
  return names;
}

// The OpenSSL store is created once and then reused until ClearCaches resets it, but the trusted
// certificates are added again on every call. The add results are not checked, and ERR_clear_error
// drops any errors they leave so later error text does not pick them up.
X509_STORE* X509Store::GetOpenSslStore() {
  OpenSslWork work;
  if (!openSslStore_) openSslStore_.reset(X509_STORE_new());
  if (!openSslStore_) throw std::bad_alloc();
  for (const auto& cert : GetTrustedCertificates()) X509_STORE_add_cert(openSslStore_.get(), cert->GetX509());
  ERR_clear_error();
  return openSslStore_.get();
}

// Follows authority key ids to subject key ids. It stops at a certificate naming itself (equal
// ids, both empty included), at a missing issuer, or at an issuer already in the chain. Example:
// leaf, intermediate and a self-referencing root give three entries.
X509CertificatesChain X509Store::GetCertificatesChainFromFingerprint(const std::string& fingerprint) {
  Trace("GetCertificatesChainFromFingerprint " + fingerprint);
  X509CertificatesChain chain;
  for (X509CertificatePtr cert = GetCertificateByFingerprint(fingerprint); cert;) {
    chain.push_back(cert);
    std::string authority = cert->GetAuthorityKeyId();
    if (authority == cert->GetSubjectKeyId()) break;
    X509CertificatePtr issuer = GetCertificateBySubjectKeyId(authority);
    if (!issuer || std::find(chain.begin(), chain.end(), issuer) != chain.end()) break;
    cert = issuer;
  }
  return chain;
}

// Removes verdicts idle for 600 s or more; a verdict that keeps being hit is kept until the store
// changes.
void X509Store::DropExpiredVerdicts() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(verdicts_, [now](const auto& entry) { return now - entry.second.lastUsed >= kVerdictLifetime; });
}

bool X509Store::IsTrusted(const X509CertificatesChain& chain, std::string& reason,
                          X509CertificatePtr& trustedCertificate, bool noCheckTime) {
  trustedCertificate.reset();
  // A missing or empty leaf is refused before any cache work, and nothing is cached for it.
  if (chain.empty() || !chain.front() || !chain.front()->GetX509()) {
    reason = "No certificate to verify";
    return false;
  }
  DropExpiredVerdicts();
  // A verdict holds for the chain it was made with and for its time rule only: an expired signer
  // accepted without time checks must not be accepted later for a caller who checks them.
  std::string key = noCheckTime ? "notime" : "time";
  // For a two-certificate chain the key is "time:<leaf sha256>:<issuer sha256>". Null or empty
  // entries add nothing to the key.
  for (const auto& cert : chain)
    if (cert && cert->GetX509()) key += ":" + cert->GetFingerprint(HashAlgorithm::Sha256);
  // A hit refreshes lastUsed, so its 600 s lifetime starts again.
  if (auto hit = verdicts_.find(key); hit != verdicts_.end()) {
    hit->second.lastUsed = std::chrono::steady_clock::now();
    reason = hit->second.result.reason;
    trustedCertificate = hit->second.result.certificate;
    return hit->second.result.trusted;
  }

  // The verification's own objects, and its look-ups in the store, are OpenSSL work a fork waits for.
  OpenSslWork work;
  // The untrusted stack holds the chain's untrusted members plus every untrusted certificate in
  // the store, so OpenSSL can find intermediates the caller did not pass.
  ossl::X509ShallowStackPtr untrusted(sk_X509_new_null());
  if (!untrusted) throw std::bad_alloc();
  for (const auto& cert : chain)
    if (cert && cert->GetX509() && !IsTrustedFingerprint(cert->GetFingerprint(HashAlgorithm::Sha256)))
      sk_X509_push(untrusted.get(), cert->GetX509());
  for (const std::string& fingerprint : allOrder_)
    if (!IsTrustedFingerprint(fingerprint)) sk_X509_push(untrusted.get(), all_.at(fingerprint)->GetX509());

  // Ownership of param passes to ctx only at X509_STORE_CTX_set0_param, so each failure path
  // before that call must free param by hand.
  ossl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  if (!ctx || !param) {
    X509_VERIFY_PARAM_free(param);
    throw std::bad_alloc();
  }
  // PARTIAL_CHAIN lets verification succeed at any trusted certificate, even one that is not
  // self-signed.
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK;
  if (noCheckTime) flags |= X509_V_FLAG_NO_CHECK_TIME;
  CertVerifyResult result;
  // GetOpenSslStore may create the store here, and it re-adds the trusted certificates on each
  // call.
  if (X509_STORE_CTX_init(ctx.get(), GetOpenSslStore(), chain.front()->GetX509(), untrusted.get()) != 1) {
    X509_VERIFY_PARAM_free(param);
    throw EPelkException("Unable to initialise certificate verification: " + ossl::TakeErrorText());
  }
  X509_VERIFY_PARAM_set_flags(param, flags);
  X509_VERIFY_PARAM_set_depth(param, kVerifyDepth);
  X509_STORE_CTX_set0_param(ctx.get(), param);
  result.trusted = X509_verify_cert(ctx.get()) == 1;
  std::string error =
      result.trusted ? std::string() : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  // The certificate where verification ended is wrapped with a new reference from UpRef, so the
  // wrapper keeps it alive after ctx is freed.
  if (X509* current = X509_STORE_CTX_get_current_cert(ctx.get()))
    result.certificate = X509Certificate::CreateFromX509(ossl::UpRef(current));
  ERR_clear_error();

  // Example reasons: a success gives Trusted cert: "CN"; a failure gives "<OpenSSL error> "CN" is
  // not a trusted certificate."
  std::string cn = result.certificate ? "\"" + result.certificate->GetSubjectCN() + "\"" : std::string();
  if (result.trusted)
    result.reason = result.certificate ? "Trusted cert: " + cn : "Trusted";
  else
    result.reason = error + (result.certificate ? " " + cn : std::string()) + " is not a trusted certificate.";
  // Failed verdicts are cached too, so a chain that failed returns the same reason until the
  // verdict expires or the store changes.
  verdicts_[key] = {result, std::chrono::steady_clock::now()};
  reason = result.reason;
  trustedCertificate = result.certificate;
  return result.trusted;
}

X509CertificatesChain X509Store::GetCertificates() const {
  X509CertificatesChain chain;
  for (const std::string& fingerprint : allOrder_) chain.push_back(all_.at(fingerprint));
  return chain;
}

// Fingerprints missing from all_ are skipped.
X509CertificatesChain X509Store::GetTrustedCertificates() const {
  X509CertificatesChain chain;
  for (const std::string& fingerprint : trustedOrder_)
    if (auto cert = GetCertificateByFingerprint(fingerprint)) chain.push_back(cert);
  return chain;
}

X509CertificatePtr X509Store::GetCertificateByFingerprint(const std::string& fingerprint) const {
  auto found = all_.find(fingerprint);
  return found != all_.end() ? found->second : nullptr;
}

// The index is built on the first lookup after a change and dropped by ClearCaches. Certificates
// without a subject key id are left out, so an empty keyId finds nothing; this ends the walk in
// GetCertificatesChainFromFingerprint.
X509CertificatePtr X509Store::GetCertificateBySubjectKeyId(const std::string& keyId) {
  if (!keyIdIndex_) {
    // Each identifier maps to the first certificate valid now, else to the last one met.
    keyIdIndex_ = std::make_unique<std::unordered_map<std::string, X509CertificatePtr>>();
    for (const auto& cert : GetCertificates()) {
      std::string id = cert->GetSubjectKeyId();
      if (id.empty()) continue;
      auto [entry, inserted] = keyIdIndex_->emplace(id, cert);
      if (!inserted && !entry->second->IsValid()) entry->second = cert;
    }
  }
  auto found = keyIdIndex_->find(keyId);
  return found != keyIdIndex_->end() ? found->second : nullptr;
}

// A null or empty certificate gives false. A new one is stored, and trusted when asked. A known
// one gives true only when it is being trusted for the first time; the check at 301 keeps
// trustedOrder_ free of duplicates.
bool X509Store::AddCertificate(const X509CertificatePtr& certificate, bool trusted) {
  if (!certificate || !certificate->GetX509()) return false;
  std::string key = certificate->GetFingerprint(HashAlgorithm::Sha256);
  bool known = all_.count(key) != 0;
  if (known && !(trusted && !IsTrustedFingerprint(key))) return false;
  if (!known) {
    all_.emplace(key, certificate);
    allOrder_.push_back(key);
  }
  if (trusted) {
    trusted_.insert(key);
    trustedOrder_.push_back(key);
  }
  // Any change drops the OpenSSL store, the key-id index and all verdicts, since each may depend
  // on the old contents.
  ClearCaches();
  return true;
}

bool X509Store::AddX509(ossl::X509Ptr handle, bool trusted) {
  return AddCertificate(X509Certificate::CreateFromX509(std::move(handle)), trusted);
}

// PEM is tried first, then the whole buffer as DER. d2i_X509 reads only the first DER object, and
// the error queue from a failed parse is cleared.
bool X509Store::AddCertificateData(std::string_view data, bool trusted) {
  ossl::X509Ptr cert = FirstPemCertificate(data);
  if (!cert) {
    auto bytes = reinterpret_cast<const unsigned char*>(data.data());
    OpenSslWork work;
    cert.reset(d2i_X509(nullptr, &bytes, static_cast<long>(data.size())));
  }
  ERR_clear_error();
  return cert && AddX509(std::move(cert), trusted);
}

// Each handle is moved into the store. Certificates that are duplicates, or already trusted, do
// not count.
int X509Store::AddX509Chain(std::vector<ossl::X509Ptr> handles, bool trustFirst, bool trustAll) {
  int added = 0;
  for (size_t i = 0; i < handles.size(); ++i)
    if (AddX509(std::move(handles[i]), trustAll || (i == 0 && trustFirst))) ++added;
  return added;
}

int X509Store::AddCertificates(const X509CertificatesChain& chain, bool trustFirst, bool trustAll) {
  Trace("AddCertificates");
  int added = 0;
  for (size_t i = 0; i < chain.size(); ++i)
    if (AddCertificate(chain[i], trustAll || (i == 0 && trustFirst))) ++added;
  return added;
}

int X509Store::AddPem(std::string_view text, bool trustFirst, bool trustAll) {
  return AddCertificates(ChainFromPem(text), trustFirst, trustAll);
}

int X509Store::AddPemFromFile(const std::string& fileName, bool trustFirst, bool trustAll) {
  Trace("AddPemFromFile " + fileName);
  return AddCertificates(ChainFromFile(fileName), trustFirst, trustAll);
}

// A missing folder gives 0 without searching.
int X509Store::AddPemFromMask(const std::string& mask, bool trustFirst, bool trustAll) {
  std::string dir = ExtractFileDir(mask);
  std::string pattern = FileNamePart(mask);
  if (!DirectoryExists(dir)) return 0;
  std::vector<std::string> files = FindFiles(dir, pattern, /*fullPath=*/true, /*recursive=*/false);
  int added = 0;
  for (const std::string& file : files) added += AddPemFromFile(file, trustFirst, trustAll);
  return added;
}

// Both patterns are summed. A certificate found in several files is added once, because the store
// deduplicates by fingerprint.
int X509Store::AddPemFromDirectory(const std::string& dir, bool trustFirst, bool trustAll) {
  Trace("AddPemFromDirectory " + dir);
  return AddPemFromMask(MakePath({dir, "*.crt"}), trustFirst, trustAll) +
         AddPemFromMask(MakePath({dir, "*.pem"}), trustFirst, trustAll);
}

void X509Store::ClearCaches() {
  openSslStore_.reset();
  keyIdIndex_.reset();
  verdicts_.clear();
}

}  // namespace rz::crypto
