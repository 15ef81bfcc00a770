// Peer chain capture through libcurl (direct or through a CONNECT proxy, no request sent), the
// issuer lookup in a CA bundle and the per-server bundle cache.
#include "crypto/ca_bundle.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "common/base_dir.h"
#include "common/exceptions.h"
#include "common/log.h"
#include "common/files.h"
#include "common/names.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/encoding.h"
#include "crypto/http_client.h"
#include "crypto/http_url.h"
#include "crypto/local_files.h"

namespace rz {
namespace {

// Passed as CURLOPT_CONNECTTIMEOUT_MS, so it limits only the connection phase of a capture, not a
// transfer; 10000 ms is ten seconds.
constexpr long kCaptureTimeoutMs = 10000;

// Lets unique_ptr release the easy handle with curl_easy_cleanup on every return path of
// CaptureChain, failed or not.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void LogDebug(const std::string& text) {
  if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, text);
}

// Gives the raw bytes of the subject key identifier for NID_subject_key_identifier and of the
// authority key identifier for any other nid; a missing extension gives "", so two certificates
// without identifiers compare equal.
std::string ExtensionText(X509* certificate, int nid) {
  if (nid == NID_subject_key_identifier) {
    const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(certificate);
    return id ? std::string(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length)) : "";
  }
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(certificate);
  return id ? std::string(reinterpret_cast<const char*>(id->data), static_cast<size_t>(id->length)) : "";
}

std::string SubjectKeyId(X509* c) { return ExtensionText(c, NID_subject_key_identifier); }
std::string AuthorityKeyId(X509* c) { return ExtensionText(c, NID_authority_key_identifier); }

// Compares key identifiers only, not names or signatures, so a certificate with neither extension
// counts as self-signed because both sides are "".
bool IsSelfSigned(X509* certificate) { return AuthorityKeyId(certificate) == SubjectKeyId(certificate); }
bool IsCA(X509* certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0; }

// Strictly inside its validity period now.
bool IsValidNow(X509* certificate) {
  // X509_cmp_time is negative when the certificate's time is before now and 0 when the time cannot
  // be compared, so an unreadable date fails both tests, and a certificate is refused at exactly
  // its notBefore or notAfter second.
  time_t now = std::time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &now) > 0;
}

// Lowercase hex of the SHA-256 digest, 64 characters; SaveCertChainToFile compares it to tell
// whether an existing file holds the same leaf.
std::string Sha256Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string SubjectCN(X509* certificate) {
  X509_NAME* name = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  // ASN1_STRING_to_UTF8 allocates this buffer, which is why it is copied into the string and then
  // released with OPENSSL_free.
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return "";
  std::string result(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

// The certificates of a PEM bundle file; empty when missing or unreadable.
X509Chain LoadBundle(const std::string& path) {
  X509Chain result;
  std::optional<std::string> pem = TryFileToString(path, kConfigFileReadLimit);
  if (!pem) return result;
  // The text is bounded by kConfigFileReadLimit, and the int cast relies on that bound.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) throw std::bad_alloc();
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) result.emplace_back(certificate);
  // Reading stops at the end of the text or at the first block that cannot be read, keeping the
  // certificates before it; the error that the final read leaves is cleared so it does not surface
  // in a later OpenSSL error report.
  ERR_clear_error();
  return result;
}

X509* FindBySubjectKeyId(const X509Chain& store, const std::string& keyId) {
  // Without this test, a certificate with no authority key identifier would match any store
  // certificate with no subject key identifier, since both are "".
  if (keyId.empty()) return nullptr;
  for (const X509Ptr& certificate : store)
    if (SubjectKeyId(certificate.get()) == keyId) return certificate.get();
  return nullptr;
}

// The chain from `start` upwards, through the store, until a self-signed certificate or one
// whose issuer the store does not hold.
X509Chain ChainUpwards(X509* start, const X509Chain& store) {
  X509Chain chain;
  X509* current = start;
  // The cap of 16 ends the walk if issuer links in the store form a loop, for example A issued by
  // B and B issued by A.
  while (current && chain.size() < 16) {
    // The store keeps its own reference, so the chain takes one more; each entry can then be freed
    // independently.
    X509_up_ref(current);
    chain.emplace_back(current);
    if (IsSelfSigned(current) || X509_check_issued(current, current) == X509_V_OK) break;
    X509* issuer = FindBySubjectKeyId(store, AuthorityKeyId(current));
    // A certificate without a usable authority key identifier is still linked by trying each store
    // certificate with X509_check_issued, which compares names and key usage.
    if (!issuer)
      for (const X509Ptr& candidate : store)
        if (X509_check_issued(candidate.get(), current) == X509_V_OK) {
          issuer = candidate.get();
          break;
        }
    // Stops a certificate that is found as its own issuer from being pushed a second time.
    if (issuer == current) break;
    current = issuer;
  }
  return chain;
}

// connected tells "never reached the server" apart from a failure after reaching it; error is
// non-empty after any libcurl failure.
struct Capture {
  X509Chain chain;
  bool connected = false;
  std::string error;
};

// Opens a connection to the URL's host (TLS for https, through a CONNECT tunnel of Proxy),
// keeps the certificates the server sent and closes it; no request is sent.
Capture CaptureChain(const ParsedUrl& url, const std::string& proxy) {
  Capture capture;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  CURL* curl = handle.get();
  // Zeroed so that an empty first byte means libcurl wrote no detailed message and
  // curl_easy_strerror has to be used.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  std::string target = url.scheme + "://" + (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                       ":" + url.port + "/";
  // NOSIGNAL stops libcurl from using signals for its timeouts, which would otherwise interfere
  // with other threads of the process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kCaptureTimeoutMs);
  // Peer and host checks are off because the goal is to capture whatever chain the server
  // presents, including one the local bundle cannot verify; with CONNECT_ONLY nothing is sent over
  // the connection.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  // libcurl treats an empty proxy string as "no proxy", even when a proxy environment variable is
  // set.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    capture.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    // connected is false only for resolve, connect and timeout failures; any other code, such as a
    // TLS failure, counts as connected, and GetPeerCertChainFromServer raises for it instead of
    // returning an empty chain.
    capture.connected = code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST &&
                        code != CURLE_OPERATION_TIMEDOUT && code != CURLE_COULDNT_RESOLVE_PROXY;
    return capture;
  }
  capture.connected = true;
  // A plain http connection has no certificates, so it succeeds with an empty chain.
  if (!url.IsHttps()) return capture;
  // The chain as the server sent it, leaf first, in the "Cert:" PEM items of the certificate info.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info) return capture;
  for (int i = 0; i < info->num_of_certs; ++i)
    for (curl_slist* item = info->certinfo[i]; item; item = item->next) {
      std::string_view text(item->data);
      if (text.substr(0, 5) != "Cert:") continue;
      // The text after the five characters of "Cert:" is parsed as PEM; an item that does not
      // parse is skipped.
      std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(item->data + 5, static_cast<int>(text.size() - 5)));
      if (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) capture.chain.emplace_back(certificate);
    }
  ERR_clear_error();
  return capture;
}

std::string BundleOrSystem(const std::string& caBundle) {
  return caBundle.empty() ? GetSystemCABundlePath() : caBundle;
}

// The issuer chain, in the bundle, of the first currently valid certificate of `sent` whose
// issuer the bundle holds.
X509Chain IssuerChainInBundle(const X509Chain& sent, const std::string& caBundle) {
  // The issuer is found only by authority key identifier, unlike ChainUpwards; the returned chain
  // begins at that bundle certificate, not at the one the server sent, and expired sent
  // certificates are passed over.
  X509Chain store = LoadBundle(BundleOrSystem(caBundle));
  for (const X509Ptr& certificate : sent) {
    if (!IsValidNow(certificate.get())) continue;
    X509* issuer = FindBySubjectKeyId(store, AuthorityKeyId(certificate.get()));
    if (!issuer) continue;
    X509Chain chain = ChainUpwards(issuer, store);
    if (!chain.empty()) return chain;
  }
  return {};
}

std::string DefaultCacheDir() {
  // No temp folder gives "", which turns off the cache in GetStrippedDownServerCABundlePath and
  // makes ClearStrippedDownCABundleCache return false.
  std::string temp = GetUserTempDir();
  return temp.empty() ? "" : MakePath({temp, "cacert-stripped"});
}

}  // namespace

std::string CertificateToPem(X509* certificate, bool crlf) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // A failed write leaves a length of 0 or less; max turns it into "".
  std::string pem(data, static_cast<size_t>(std::max(0L, length)));
  // PEM_write_bio_X509 writes LF line ends; for crlf a CR is placed before each LF.
  if (!crlf) return pem;
  std::string result;
  for (char c : pem) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

std::string GetSystemCABundlePath() {
  std::string path = MakePath({GetBaseDir(), "/lib/python3.11/site-packages/certifi/cacert.pem"});
  // The candidates are tried in order, and the last one is returned even when it does not exist.
  if (!FileExists(path)) {
    path = "/etc/ssl/certs/ca-certificates.crt";
    if (!FileExists(path)) path = "/etc/pki/tls/certs/ca-bundle.crt";
  }
  LogDebug("GetSystemCABundlePath: " + path);
  return path;
}

X509Chain GetPeerCertChainFromServer(const std::string& url, const std::string& proxy) {
  LogDebug("GetPeerCertChainFromServer " + RedactUrl(url));
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) return {};
  Capture capture = CaptureChain(*parsed, proxy);
  // An unparsable URL or a failure to reach the host gives an empty chain; a failure after
  // connecting raises.
  if (!capture.error.empty()) {
    if (!capture.connected) return {};
    throw EPelkException("GetPeerCertChainFromServer connect: " + capture.error);
  }
  return std::move(capture.chain);
}

std::string SaveCertChainToFile(const X509Chain& chain, const std::string& dir, bool refuseOverwrite) {
  if (chain.empty()) return "";
  std::string name = SubjectCN(chain.front().get());
  // Each search starts again from the beginning, so every "*." goes: "*.*.a.b" becomes "*.a.b",
  // then "a.b", saved as a.b.crt after sanitizing.
  for (size_t star; (star = name.find("*.")) != std::string::npos;) name.erase(star, 2);
  std::string path = MakePath({dir, SanitizeFileName(name) + ".crt"});
  std::string folder = ExtractFileDir(path);
  if (!folder.empty() && !DirectoryExists(folder)) {
    // A failure to create the folder is ignored here; the write below is what fails then.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  if (refuseOverwrite && FileExists(path)) {
    // An existing file is accepted only when its first certificate has the same SHA-256
    // fingerprint as the new leaf, and it is then rewritten with the new chain.
    X509Chain existing = LoadBundle(path);
    if (existing.empty() || Sha256Fingerprint(existing.front().get()) != Sha256Fingerprint(chain.front().get()))
      throw EPelkException("The certificate file " + path + " already exists");
  }
  std::string pem;
  for (const X509Ptr& certificate : chain) pem += CertificateToPem(certificate.get());
  WriteFileAtomically(path, pem);
  return path;
}

std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& dir, bool refuseOverwrite,
                                            const std::string& proxy) {
  if (!ParseHttpUrl(url) || (!proxy.empty() && !ParseHttpUrl(proxy))) return "";
  X509Chain chain = GetPeerCertChainFromServer(url, proxy);
  // GetPeerCertChainFromServer returns an empty chain for plain http too, so an http URL without a
  // proxy raises here, while with a proxy the result is "".
  if (chain.empty()) {
    if (!proxy.empty()) return "";
    throw EPelkException("No certificate returned from  GetPeerCertChainFromServer");
  }
  return SaveCertChainToFile(chain, dir, refuseOverwrite);
}

X509Chain GetIssuerChain(const std::string& url, const std::string& proxy, const std::string& caBundle) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) return {};
  Capture capture = CaptureChain(*parsed, proxy);
  // Unlike GetPeerCertChainFromServer, any capture error raises, whether the host was reached or
  // not.
  if (!capture.error.empty()) throw EPelkException(capture.error);
  if (capture.chain.empty()) return {};
  return IssuerChainInBundle(capture.chain, caBundle);
}

std::string GetStrippedDownServerCABundlePath(const std::string& url, const std::string& proxy, int maxAgeSeconds,
                                              const std::string& caBundle, const std::string& cacheDir) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) return "";
  // Without a private cache folder there is no cache: a CA file in a folder others can write to
  // would decide whom we trust.
  std::string dir = cacheDir.empty() ? DefaultCacheDir() : cacheDir;
  if (dir.empty()) return GetSystemCABundlePath();
  std::string host = parsed->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The file is keyed by lowercased host only, so different ports of one host share it.
  std::string path = MakePath({dir, SanitizeFileName(host + "-issuer.crt")});
  int64_t modified = http::FileModificationTime(path);
  // A file is reused when it is younger than maxAgeSeconds: with 3600, a file written 3599 s ago
  // is reused and one written 3600 s ago is fetched again.
  if (modified >= 0 && FileExists(path) && std::time(nullptr) - modified < maxAgeSeconds) return path;
  try {
    std::string text;
    for (const X509Ptr& certificate : GetIssuerChain(url, proxy, caBundle)) text += CertificateToPem(certificate.get());
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) < '!') ++first;
    size_t last = text.size();
    while (last > first && static_cast<unsigned char>(text[last - 1]) < '!') --last;
    text = text.substr(first, last - first);
    if (!text.empty()) {
      // The folder is made 0700 only when it is missing, and DirectoryExists is checked again so
      // that losing a creation race with another process is not an error.
      if (!DirectoryExists(dir) && mkdir(dir.c_str(), 0700) != 0 && !DirectoryExists(dir))
        throw EPelkException("Unable to create " + dir);
      WriteFileAtomically(path, text);
      return path;
    }
  } catch (const std::exception& error) {
    // Capture, folder and write failures are all logged, and the system bundle is returned, so the
    // caller always gets a path.
    Log(LogLevel::Error, std::string("GetStrippedDownServerCABundlePathProxy: ") + error.what());
  }
  return GetSystemCABundlePath();
}

bool ClearStrippedDownCABundleCache(bool force) {
  std::string dir = DefaultCacheDir();
  if (dir.empty()) return false;
  DIR* folder = opendir(dir.c_str());
  // A missing cache folder has nothing to clear and counts as success; false means no temp folder
  // or at least one failed unlink.
  if (!folder) return true;
  bool ok = true;
  time_t now = std::time(nullptr);
  while (dirent* entry = readdir(folder)) {
    std::string path = MakePath({dir, entry->d_name});
    struct stat info {};
    // lstat leaves symlinks unfollowed, so a link is removed, not its target; folders, "." and
    // ".." included, are skipped.
    if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    // Without force, a file modified within the last 10 seconds is kept: one written 5 s ago
    // survives and one written 11 s ago is removed.
    if (!force && now - info.st_mtime <= 10) continue;
    if (unlink(path.c_str()) != 0) ok = false;
  }
  closedir(folder);
  return ok;
}

X509Ptr GetServerCA(const std::string& url, const std::string& proxy, const std::string& caBundle) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed || (!proxy.empty() && !ParseHttpUrl(proxy))) return nullptr;
  Capture capture = CaptureChain(*parsed, proxy);
  if (!capture.error.empty()) throw EPelkException(capture.error);
  if (capture.chain.empty()) return nullptr;
  X509* last = capture.chain.back().get();
  // The last certificate the server sent is returned when it is a self-signed CA; otherwise the
  // answer is the top of the bundle chain, either a root or the highest certificate whose issuer
  // the bundle lacks.
  if (IsCA(last) && IsSelfSigned(last)) return std::move(capture.chain.back());
  X509Chain chain = IssuerChainInBundle(capture.chain, caBundle);
  return chain.empty() ? nullptr : std::move(chain.back());
}

}  // namespace rz
