// The TLS rule of a connection and the one-shot requests every HTTP user shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "http/http_url.h"
#include "http/pelk_session.h"

namespace rz::http {

// The TLS settings of a connection to Url; for a URL that is not https they are off and carry only
// the certificate rule, which a redirect to https follows (no client certificate). ServerCABundle:
// "0" no certificate check (logged), "1" the server's stripped-down bundle (its chain fetched
// within the connection's timeoutMs, see GetStrippedDownServerCABundlePath), "" the system
// trust, any other text a CA file.
std::optional<HttpTlsSettings> InitHttpTlsContext(const ParsedUrl& url, const std::string& serverCABundle,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  KeyPasswordHandler onGetPrivateKeyPassword,
                                                  const std::string& httpProxy, int timeoutMs = 0);
std::optional<HttpTlsSettings> InitHttpTlsContext(const std::string& url, const std::string& serverCABundle,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  KeyPasswordHandler onGetPrivateKeyPassword,
                                                  const std::string& httpProxy);

// The proxy as a URI; nothing for an empty text. A text that is not a URI raises: going direct
// would bypass a proxy the caller asked for.
std::optional<ParsedUrl> ParseProxyUri(const std::string& proxy);

struct HttpRequestOptions {
  std::string httpProxy;
  std::string userAgent;  // "" for GetDefaultUserAgent
  std::string serverCABundle;
  std::string pinnedPublicKey;  // "sha256//<base64>" of the server's key, checked whatever the CA rule
  std::string clientCertificatePath;
  std::string clientPrivateKeyPath;
  int connectTimeOutMS = 0;
  // With a time-out, the whole request ends within it plus the time what moved takes at this rate
  // (see HttpTransfer::floorBytesPerSecond); 0: the time-out bounds each silence only.
  int64_t floorBytesPerSecond = kDefaultFloorBytesPerSecond;
  size_t replyLimit = kDefaultReplyLimit;  // of a body held in memory
  KeyPasswordHandler onGetPrivateKeyPassword;
  AuthorizeHandler onHttpAuthorize;
  std::string extraHeader;  // "" for "Referer: <scheme>://<host>"
};

// GET, HEAD or DELETE on a new connection; file:// URLs read the local file. Cookies of Session
// are sent and updated. HTTP error statuses do not raise.
void SendHttpRequest(HttpResponse& response, const std::string& url, const std::string& method,
                     const PelkSessionPtr& session, const HttpRequestOptions& options);

// POST, PUT or DELETE with a body; User/Password win over those of the URL.
void SendHttpRequestWithBody(HttpResponse& response, const std::string& url, std::string_view body,
                             const std::string& method, const std::string& contentType, const std::string& user,
                             const SecretText& password, const PelkSessionPtr& session,
                             const HttpRequestOptions& options);

// Url parsed, or the error "<url> is not a valid URL" (credentials masked).
ParsedUrl ParseRequestUrl(const std::string& url);

// The transfer of a request to Url: TLS, proxy, time-out, user agent, handlers, URL credentials.
HttpTransfer PrepareTransfer(const ParsedUrl& url, const HttpRequestOptions& options);

// Performs on `client` and, when the client key could not be decrypted, tells the bad-password
// handler (the given one, else the process default) before the failure propagates.
HttpResult PerformWithKeyEvents(HttpClient& client, const HttpTransfer& transfer, HttpResponse& response,
                                const std::string& clientCertificatePath);

// Removes the lines of that header name (ASCII case ignored).
void RemoveHeaderLines(std::vector<std::string>& headers, std::string_view name);
// Appends the LF-separated header lines of `text` (CR tolerated, empty lines skipped).
void AddHeaderLines(std::vector<std::string>& headers, std::string_view text);
// The session's "Cookie: " lines for Url, read under the session's lock.
void AddSessionCookies(std::vector<std::string>& headers, const PelkSessionPtr& session, const ParsedUrl& url);
// Feeds the cookies of the exchange's replies to the session's list, under its lock, each as a
// cookie of the URL that sent it (PelkCookieManager::ApplyReplyCookies): a redirect's target sets
// its own, not the asked URL's, and a redirect followed sets its own as well.
void ApplySessionCookies(const PelkSessionPtr& session, const HttpResponse& response);

}  // namespace rz::http
