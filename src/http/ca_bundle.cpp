// Peer chain capture through libcurl (direct or through a CONNECT proxy, no request sent), the
// issuer lookup in a CA bundle and the per-server bundle cache.
#include "http/ca_bundle.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "common/base_dir.h"
#include "common/exceptions.h"
#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/names.h"
#include "crypto/ossl.h"
#include "crypto/pem_certificates.h"
#include "crypto/x509_store.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "http/local_files.h"

namespace rz::http {
namespace {

// The longest a chain capture waits; a call with a shorter time-out of its own waits no longer
// than that.
constexpr long kCaptureTimeoutMs = 10000;

// Clamps the capture wait to the call's own time-out: 3000 gives 3000, 25000 gives 10000, and 0 or
// a negative value gives 10000.
long CaptureTimeoutMs(int callTimeoutMs) {
  return callTimeoutMs > 0 ? std::min<long>(callTimeoutMs, kCaptureTimeoutMs) : kCaptureTimeoutMs;
}

// Log is called only when the default family has debug enabled. The caller has already built the
// text by then.
void LogDebug(const std::string& text) {
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, text);
}

// The SHA-256 digest of the DER certificate, in lowercase hex. SaveCertChainToFile compares these
// to tell whether an existing file holds the same leaf.
std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  crypto::ossl::Held(X509_digest, certificate, EVP_sha256(), digest, &length);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The first common-name entry of the subject, converted to UTF-8 in a buffer OpenSSL allocates and
// this function frees. The result is "" when there is no CN or the conversion fails.
std::string SubjectCN(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string result(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

// The certificates of a PEM bundle file; empty when missing or unreadable.
X509Chain LoadBundle(const std::string& path) {
  // The text read is capped at kConfigFileReadLimit. Each parsed certificate is released from the
  // reader's owner into the result, so the returned chain holds the only reference.
  X509Chain result;
  std::optional<std::string> pem = TryFileToString(path, kConfigFileReadLimit);
  if (!pem) return result;
  for (crypto::ossl::X509Ptr& certificate : crypto::ReadPemCertificates(*pem).certificates)
    result.emplace_back(certificate.release());
  return result;
}

// The error and connected flag are kept apart so callers can treat a failed TCP connection (empty
// result) differently from a failure after connecting (raised).
struct Capture {
  X509Chain chain;
  bool connected = false;
  std::string error;
};

// Opens a connection to the URL's host (TLS for https, through a CONNECT tunnel of Proxy),
// keeps the certificates the server sent and closes it; no request is sent.
Capture CaptureChain(const ParsedUrl& url, const std::string& proxy, int callTimeoutMs = 0) {
  std::string target = url.scheme + "://" + url.HostInUrl() + ":" + url.port + "/";
  HttpClient client;
  PeerChainCapture sent = client.CapturePeerChain(target, proxy, CaptureTimeoutMs(callTimeoutMs));
  Capture capture;
  capture.connected = sent.connected;
  capture.error = std::move(sent.error);
  // Over plain http there is no chain, but the connection outcome and error are still returned.
  if (!url.IsHttps()) return capture;
  for (const std::string& pem : sent.pemCertificates)
    if (crypto::ossl::X509Ptr certificate = crypto::FirstPemCertificate(pem))
      capture.chain.emplace_back(certificate.release());
  return capture;
}

// An empty CABundle argument means the system bundle everywhere in this file.
std::string BundleOrSystem(const std::string& caBundle) {
  return caBundle.empty() ? GetSystemCABundlePath() : caBundle;
}

// Takes an extra reference before giving the pointer to a new owner, so the wrapper and the
// original X509Ptr each release their own reference and the certificate is not freed twice.
crypto::X509CertificatePtr Wrap(const X509Ptr& certificate) {
  X509_up_ref(certificate.get());
  return crypto::X509Certificate::CreateFromX509(crypto::ossl::X509Ptr(certificate.get()));
}

// The issuer chain, in the bundle, of the first currently valid certificate of `sent` whose
// issuer the bundle holds: from that issuer up to the highest certificate the bundle has.
crypto::X509CertificatesChain IssuerChainInBundle(const X509Chain& sent, const std::string& caBundle) {
  // Sent certificates are tried in the order received, usually leaf first, so the leaf's issuer
  // wins when the bundle has it. Certificates that are not currently valid are skipped. The result
  // is empty when no issuer is found or no chain can be built from one.
  crypto::X509Store store;
  store.AddPemFromFile(BundleOrSystem(caBundle), false, false);
  for (const X509Ptr& handle : sent) {
    crypto::X509CertificatePtr certificate = Wrap(handle);
    if (!certificate->IsValid()) continue;
    // The store's key-id index prefers a certificate valid now over an expired one with the
    // same key, as a renewed CA keeps its key.
    crypto::X509CertificatePtr issuer = store.GetCertificateBySubjectKeyId(certificate->GetAuthorityKeyId());
    if (!issuer) continue;
    crypto::X509CertificatesChain chain = store.GetCertificatesChainFromFingerprint(issuer->GetFingerprint(crypto::HashAlgorithm::Sha256));
    if (!chain.empty()) return chain;
  }
  return {};
}

// "" when the user has no temp folder. Callers then use no cache at all.
std::string DefaultCacheDir() {
  std::string temp = GetUserTempDir();
  return temp.empty() ? "" : MakePath({temp, "cacert-stripped"});
}

}  // namespace

// Writes into a memory BIO and copies its bytes, with a negative length treated as 0. With crlf
// each '\n' gets a '\r' before it, so "A\nB\n" becomes "A\r\nB\r\n".
std::string CertificateToPem(X509* certificate, bool crlf) {
  crypto::ossl::BioPtr bio = crypto::ossl::WriteBio();
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<size_t>(std::max(0L, length)));
  if (!crlf) return pem;
  std::string result;
  for (char c : pem) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// The candidates are checked in order, and the last one is returned without checking that it
// exists.
std::string GetSystemCABundlePath() {
  std::string path = MakePath({GetBaseDir(), "/lib/python3.11/site-packages/certifi/cacert.pem"});
  if (!FileExists(path)) {
    path = "/etc/ssl/certs/ca-certificates.crt";
    if (!FileExists(path)) path = "/etc/pki/tls/certs/ca-bundle.crt";
  }
  LogDebug("GetSystemCABundlePath: " + path);
  return path;
}

// A URL that does not parse, or a connection that never opened, gives an empty chain. An error
// after connecting, such as a failed handshake, raises instead.
X509Chain GetPeerCertChainFromServer(const std::string& url, const std::string& proxy) {
  LogDebug("GetPeerCertChainFromServer " + RedactUrl(url));
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) return {};
  Capture capture = CaptureChain(*parsed, proxy);
  if (!capture.error.empty()) {
    if (!capture.connected) return {};
    throw EPelkException("GetPeerCertChainFromServer connect: " + capture.error);
  }
  return std::move(capture.chain);
}

// The leaf's CN names the file. Every "*." is removed, so "*.example.com" gives "example.com.crt"
// before sanitizing.
std::string SaveCertChainToFile(const X509Chain& chain, const std::string& dir, bool refuseOverwrite) {
  if (chain.empty()) return "";
  std::string name = SubjectCN(chain.front().get());
  for (size_t star; (star = name.find("*.")) != std::string::npos;) name.erase(star, 2);
  std::string path = MakePath({dir, SanitizeFileName(name) + ".crt"});
  std::string folder = ExtractFileDir(path);
  // Errors creating the folder are ignored here.
  if (!folder.empty() && !DirectoryExists(folder)) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  // Rewriting is allowed only when the existing file's first certificate has the same SHA-256
  // fingerprint as the new leaf. An unreadable, empty or different file raises.
  if (refuseOverwrite && FileExists(path)) {
    X509Chain existing = LoadBundle(path);
    if (existing.empty() || Sha256Fingerprint(existing.front().get()) != Sha256Fingerprint(chain.front().get()))
      throw EPelkException("The certificate file " + path + " already exists");
  }
  std::string pem;
  // The certificates are concatenated in chain order with LF line ends.
  for (const X509Ptr& certificate : chain) pem += CertificateToPem(certificate.get());
  WriteFileAtomically(path, pem, ExistingLink::kRefuse);
  return path;
}

// Both URLs are validated before any network use. A direct fetch that fails to connect also yields
// an empty chain, so it raises the "No certificate" error here.
std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& dir, bool refuseOverwrite,
                                            const std::string& proxy) {
  if (!ParseHttpUrl(url) || (!proxy.empty() && !ParseHttpUrl(proxy))) return "";
  X509Chain chain = GetPeerCertChainFromServer(url, proxy);
  if (chain.empty()) {
    if (!proxy.empty()) return "";
    throw EPelkException("No certificate returned from  GetPeerCertChainFromServer");
  }
  return SaveCertChainToFile(chain, dir, refuseOverwrite);
}

namespace {

// Unlike GetPeerCertChainFromServer, any capture error raises, connected or not. A plain-http URL
// yields an empty chain. Each certificate gets its own reference because the store's wrappers keep
// theirs.
X509Chain IssuerChainOf(const ParsedUrl& url, const std::string& proxy, const std::string& caBundle,
                        int callTimeoutMs = 0) {
  Capture capture = CaptureChain(url, proxy, callTimeoutMs);
  if (!capture.error.empty()) throw EPelkException(capture.error);
  if (capture.chain.empty()) return {};
  X509Chain chain;
  for (const crypto::X509CertificatePtr& certificate : IssuerChainInBundle(capture.chain, caBundle)) {
    X509_up_ref(certificate->GetX509());
    chain.emplace_back(certificate->GetX509());
  }
  return chain;
}

}  // namespace

// Only the URL is validated here. A proxy that does not parse fails inside the capture.
X509Chain GetIssuerChain(const std::string& url, const std::string& proxy, const std::string& caBundle) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  return parsed ? IssuerChainOf(*parsed, proxy, caBundle) : X509Chain();
}

std::string GetStrippedDownServerCABundlePath(const std::string& url, const std::string& proxy, int maxAgeSeconds,
                                              const std::string& caBundle, const std::string& cacheDir) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  return parsed ? GetStrippedDownServerCABundlePath(*parsed, proxy, maxAgeSeconds, caBundle, cacheDir) : "";
}

// Falls back to the system bundle on every failure path, so a caller always gets a path to verify
// with. The only exception is the string overload, which returns "" for a bad URL.
std::string GetStrippedDownServerCABundlePath(const ParsedUrl& url, const std::string& proxy, int maxAgeSeconds,
                                              const std::string& caBundle, const std::string& cacheDir,
                                              int timeoutMs) {
  // Without a private cache folder there is no cache: a CA file in a folder others can write to
  // would decide whom we trust.
  std::string dir = cacheDir.empty() ? DefaultCacheDir() : cacheDir;
  if (dir.empty()) return GetSystemCABundlePath();
  // The host is lowercased so that "Example.COM" and "example.com" share one cache file.
  std::string host = LowerAscii(url.host);
  std::string path = MakePath({dir, SanitizeFileName(host + "-issuer.crt")});
  int64_t modified = http::FileModificationTime(path);
  // Reuse rule: with maxAgeSeconds 3600, a file written 100 s ago is returned. With maxAgeSeconds
  // 0 or less, a file is effectively never reused.
  if (modified >= 0 && FileExists(path) && std::time(nullptr) - modified < maxAgeSeconds) return path;
  try {
    std::string text;
    for (const X509Ptr& certificate : IssuerChainOf(url, proxy, caBundle, timeoutMs)) text += CertificateToPem(certificate.get());
    // Leading and trailing bytes below '!' (spaces, controls, line breaks) are trimmed. An
    // all-blank result then counts as empty, and the final newline of the last PEM is dropped.
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < '!') ++first;
    size_t last = text.size();
    while (last > first && static_cast<unsigned char>(text[last - 1]) < '!') --last;
    text = text.substr(first, last - first);
    if (!text.empty()) {
      // The folder is created private (0700). Re-checking after a failed mkdir treats a folder
      // created meanwhile by someone else as success.
      if (!DirectoryExists(dir) && mkdir(dir.c_str(), 0700) != 0 && !DirectoryExists(dir))
        throw EPelkException("Unable to create " + dir);
      WriteFileAtomically(path, text, ExistingLink::kRefuse);
      return path;
    }
  } catch (const std::exception& error) {
    Log(LogLevel::Error, std::string("GetStrippedDownServerCABundlePathProxy: ") + error.what());
  }
  return GetSystemCABundlePath();
}

// Only the default cache folder is cleared. The result is false when there is no temp folder and
// true when the listing cannot be opened.
bool ClearStrippedDownCABundleCache(bool force) {
  std::string dir = DefaultCacheDir();
  if (dir.empty()) return false;
  DirectoryListing folder(dir);
  if (!folder) return true;
  bool ok = true;
  time_t now = std::time(nullptr);
  while (const dirent* entry = folder.Next()) {
    std::string path = MakePath({dir, entry->d_name});
    struct stat info {};
    // lstat makes a symbolic link count as an entry in its own right, so the link is unlinked and
    // its target is left alone. Directories are skipped.
    if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    // Without force, a file modified 10 s ago stays and one modified 11 s ago is deleted.
    if (!force && now - info.st_mtime <= 10) continue;
    if (unlink(path.c_str()) != 0) ok = false;
  }
  return ok;
}

X509Ptr GetServerCA(const std::string& url, const std::string& proxy, const std::string& caBundle) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed || (!proxy.empty() && !ParseHttpUrl(proxy))) return nullptr;
  Capture capture = CaptureChain(*parsed, proxy);
  // Any capture error raises. An empty chain (plain http, or nothing sent) gives null.
  if (!capture.error.empty()) throw EPelkException(capture.error);
  if (capture.chain.empty()) return nullptr;
  crypto::X509CertificatePtr last = Wrap(capture.chain.back());
  // Most roots carry a subject key id and no authority key id: self-signed by their names.
  if (last->IsCA() && last->IsSelfSigned()) return std::move(capture.chain.back());
  crypto::X509CertificatesChain chain = IssuerChainInBundle(capture.chain, caBundle);
  if (chain.empty()) return nullptr;
  // The top of the bundle chain is the highest certificate the bundle holds. It gets a reference
  // of its own because the chain's wrappers release theirs.
  X509* top = chain.back()->GetX509();
  X509_up_ref(top);
  return X509Ptr(top);
}

}  // namespace rz::http
