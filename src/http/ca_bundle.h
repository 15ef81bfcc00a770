// Server certificate chains fetched without verification, the system CA bundle, and the small
// per-server CA bundles (the issuer chain of one server) kept in a cache folder.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/ossl.h"
#include "http/http_url.h"

namespace rz::http {

using X509Ptr = crypto::ossl::X509Ptr;  // frees inside the hold a fork waits for (crypto/ossl.h)
using X509Chain = std::vector<X509Ptr>;

// <base>/lib/python3.11/site-packages/certifi/cacert.pem, else the Debian, else the Red Hat bundle.
std::string GetSystemCABundlePath();

// The certificates the server at Url sends in its handshake, leaf first; empty when the URL does
// not parse or the TCP connection fails; a failed handshake raises. Through Proxy (a CONNECT
// tunnel) when it is not empty.
X509Chain GetPeerCertChainFromServer(const std::string& url, const std::string& proxy = "");

// Writes the chain as LF PEM to Dir/<CN without "*.">.crt and returns the path; "" for an empty
// chain. With refuseOverwrite an existing file holding another certificate raises.
std::string SaveCertChainToFile(const X509Chain& chain, const std::string& dir, bool refuseOverwrite);

// Fetch and save; an empty chain raises "No certificate returned from  GetPeerCertChainFromServer"
// for a direct fetch and gives "" through a proxy; "" when Url or Proxy does not parse.
std::string GetPeerCertChainFromServerProxy(const std::string& url, const std::string& dir, bool refuseOverwrite,
                                            const std::string& proxy);

// The issuer chain, found in CABundle (the system bundle when empty), of the first valid
// certificate the server sends: from the issuer up to the highest certificate the bundle holds.
X509Chain GetIssuerChain(const std::string& url, const std::string& proxy, const std::string& caBundle);

// The path of a CA file to verify the server at Url with: a cached "<host>-issuer.crt" younger
// than maxAgeSeconds, else rebuilt; the system bundle when no chain could be built; "" when the
// URL does not parse. cacheDir "" means the user's temporary folder's "cacert-stripped". The
// server's chain is fetched within 10 s, or within timeoutMs when that is shorter and above 0:
// the time-out of the call the bundle is for.
std::string GetStrippedDownServerCABundlePath(const std::string& url, const std::string& proxy, int maxAgeSeconds,
                                              const std::string& caBundle = "", const std::string& cacheDir = "");
std::string GetStrippedDownServerCABundlePath(const ParsedUrl& url, const std::string& proxy, int maxAgeSeconds,
                                              const std::string& caBundle = "", const std::string& cacheDir = "",
                                              int timeoutMs = 0);

// Deletes the files of the default cache folder: all of them with force, else those older than
// 10 seconds. False when a deletion failed.
bool ClearStrippedDownCABundleCache(bool force);

// The certificate authority of the server: its last sent certificate when that is a self-signed
// CA, else the top of the issuer chain found in the bundle; null when none.
X509Ptr GetServerCA(const std::string& url, const std::string& proxy, const std::string& caBundle = "");

// PEM of one certificate, with CR LF line ends when asked.
std::string CertificateToPem(X509* certificate, bool crlf = false);

}  // namespace rz::http
