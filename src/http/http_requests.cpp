// TLS rule, proxy parsing and the one-shot GET/HEAD/DELETE and body requests.
#include "http/http_requests.h"


#include "common/exceptions.h"
#include "common/files.h"
#include "common/log/log.h"
#include "common/text/ascii.h"
#include "http/ca_bundle.h"
#include "http/local_files.h"

namespace rz::http {
namespace {

// 2 MiB: a file of this size or more is reported as found with an empty content.
constexpr int64_t kLocalFileContentLimit = 2 * 1024 * 1024;

// Reports 404 when the URL maps to no path, the path is no regular file, reading throws
// EPelkException or gives nothing. Otherwise 200, with contentLength the real size: a 3 MiB file
// gives 200, empty content and 3145728.
void LoadLocalFile(HttpResponse& response, const ParsedUrl& url, const std::string& method) {
  response.Clear();
  response.url = url.text;
  response.method = method;
  std::optional<std::string> path = http::LocalFileOfUrl(url);
  // What is not a regular file (a FIFO, a device, a folder) is not found, and not waited on.
  uint64_t size = 0;
  std::optional<std::string> content;
  try {
    if (path && TryOpenRegularFile(*path, kAnyFileSize, &size)) {
      content = method == "HEAD" || size >= static_cast<uint64_t>(kLocalFileContentLimit) ? std::string()
                                                                   : TryFileToString(*path, kLocalFileContentLimit);
    }
  } catch (const EPelkException&) {
    content.reset();
  }
  if (!content) {
    response.status = 404;
    return;
  }
  response.contentLength = static_cast<int64_t>(size);
  response.content = std::move(*content);
  response.status = 200;
}

std::string DefaultReferer(const ParsedUrl& url) { return "Referer: " + url.scheme + "://" + url.host; }

}  // namespace

// A line goes only when the name is directly followed by a colon, so "Cookie2: x" and "Cookie : x"
// stay.
void RemoveHeaderLines(std::vector<std::string>& headers, std::string_view name) {
  std::erase_if(headers, [name](const std::string& line) {
    return line.size() > name.size() && line[name.size()] == ':' && StartsWithTextAscii(line, name);
  });
}

// Splits on LF, drops a trailing CR and skips empty lines: "A: 1\r\n\r\nB: 2" adds two lines.
void AddHeaderLines(std::vector<std::string>& headers, std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) headers.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void AddSessionCookies(std::vector<std::string>& headers, const PelkSessionPtr& session, const ParsedUrl& url) {
  if (!session) return;
  std::string lines;
  // The cookie header text is built inside WithCookies and parsed into lines after it returns.
  session->WithCookies([&](PelkCookieManager& cookies) { lines = cookies.GetCookieHeader(url); });
  AddHeaderLines(headers, lines);
}

void ApplySessionCookies(const PelkSessionPtr& session, const HttpResponse& response) {
  // Does nothing without a session, or when the reply has neither headers nor cookies gathered on
  // earlier redirect hops.
  if (!session || (response.headers.empty() && response.earlierHopCookies.empty())) return;
  session->WithCookies([&](PelkCookieManager& cookies) { cookies.ApplyReplyCookies(response); });
}

std::optional<HttpTlsSettings> InitHttpTlsContext(const std::string& url, const std::string& serverCABundle,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  KeyPasswordHandler onGetPrivateKeyPassword,
                                                  const std::string& httpProxy) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  // An unparsable URL gives no settings rather than raising.
  if (!parsed) return std::nullopt;
  return InitHttpTlsContext(*parsed, serverCABundle, clientCertificatePath, clientPrivateKeyPath,
                            std::move(onGetPrivateKeyPassword), httpProxy);
}

std::optional<HttpTlsSettings> InitHttpTlsContext(const ParsedUrl& url, const std::string& serverCABundle,
                                                  const std::string& clientCertificatePath,
                                                  const std::string& clientPrivateKeyPath,
                                                  KeyPasswordHandler onGetPrivateKeyPassword,
                                                  const std::string& httpProxy, int timeoutMs) {
  if (LogFamily::Default().Enabled(LogLevel::Enter))
    Log(LogLevel::Enter, "InitHttpTlsContext(Url " + RedactUrl(url.text) + ", ServerCABundle " + serverCABundle +
                             ", ClientCertificatePath " + clientCertificatePath + ", ClientPrivateKeyPath " +
                             clientPrivateKeyPath + ")");
  HttpTlsSettings tls;
  tls.hostName = url.host;
  // Only an explicit "0" turns checking off: an unset rule verifies against the system trust,
  // so that client certificates, passwords, tokens and cookies never go to an unchecked peer.
  tls.ignoreCertificateErrors = serverCABundle == "0";
  if (!url.IsHttps()) {
    // Off, but the caller's rule for the https a redirect may lead to. "1" names the chain of an
    // https server, which a plain one has none of: such a redirect is checked on the system trust.
    if (serverCABundle != "1" && !tls.ignoreCertificateErrors) tls.caFile = serverCABundle;
    return tls;
  }
  tls.enabled = true;
  if (tls.ignoreCertificateErrors) {
    Log(LogLevel::Warning, "InitHttpTlsContext: server certificate not checked for " + url.host);
  } else if (serverCABundle == "1") {
    // "1" asks for a stripped-down bundle fetched for this URL, through the proxy and within the
    // connect time-out.
    tls.caFile = GetStrippedDownServerCABundlePath(url, httpProxy, 3600, "", "", timeoutMs);
  } else {
    tls.caFile = serverCABundle;  // "" : the system bundle
  }
  // Both files are needed; when only one is given no client certificate is sent.
  if (!clientCertificatePath.empty() && !clientPrivateKeyPath.empty()) {
    tls.clientCertificateFile = clientCertificatePath;
    tls.clientKeyFile = clientPrivateKeyPath;
  }
  // A caller's handler is kept in a shared pointer; without one the current default handler is
  // used.
  tls.onGetPrivateKeyPassword = onGetPrivateKeyPassword
                                    ? std::make_shared<const KeyPasswordHandler>(std::move(onGetPrivateKeyPassword))
                                    : DefaultOnGetPrivateKeyPassword().Get();
  return tls;
}

std::optional<ParsedUrl> ParseProxyUri(const std::string& proxy) {
  if (proxy.empty()) return std::nullopt;
  std::optional<ParsedUrl> parsed = ParseHttpUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
  if (!parsed) throw EPelkException("Invalid proxy " + RedactUrl(proxy));
  return parsed;
}

ParsedUrl ParseRequestUrl(const std::string& url) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) throw EPelkException(RedactUrl(url) + " is not a valid URL");
  return std::move(*parsed);
}

HttpTransfer PrepareTransfer(const ParsedUrl& parsed, const HttpRequestOptions& options) {
  HttpTransfer transfer;
  transfer.url = parsed.text;
  std::optional<HttpTlsSettings> tls =
      InitHttpTlsContext(parsed, options.serverCABundle, options.clientCertificatePath, options.clientPrivateKeyPath,
                         options.onGetPrivateKeyPassword, options.httpProxy, options.connectTimeOutMS);
  if (tls) transfer.tls = std::move(*tls);
  transfer.tls.pinnedPublicKey = options.pinnedPublicKey;
  // ParseProxyUri raises on an invalid proxy, so a bad proxy fails the request before anything is
  // sent; an empty one means no proxy.
  if (ParseProxyUri(options.httpProxy)) transfer.proxy = options.httpProxy;
  transfer.timeoutMs = options.connectTimeOutMS;
  transfer.floorBytesPerSecond = options.floorBytesPerSecond;
  transfer.replyLimit = options.replyLimit;
  transfer.maxRedirects = 4;
  transfer.userAgent = options.userAgent.empty() ? GetDefaultUserAgent() : options.userAgent;
  transfer.onAuthorize = options.onHttpAuthorize ? std::make_shared<const AuthorizeHandler>(options.onHttpAuthorize)
                                                 : DefaultOnHttpAuthorize().Get();
  // Credentials in the URL's user info become Basic credentials; SendHttpRequestWithBody may
  // replace them with explicit ones.
  if (!parsed.user.empty()) {
    transfer.user = parsed.user;
    transfer.password = parsed.password;
  }
  return transfer;
}

// A wrong private-key password is reported to the default bad-password handler with the
// certificate path, then the error is thrown on to the caller.
HttpResult PerformWithKeyEvents(HttpClient& client, const HttpTransfer& transfer, HttpResponse& response,
                                const std::string& clientCertificatePath) {
  try {
    return client.Perform(transfer, response);
  } catch (const EHttpConnectionError& error) {
    if (error.BadKeyPassword())
      if (auto handler = DefaultOnBadPrivateKeyPassword().Get()) (*handler)(clientCertificatePath);
    throw;
  }
}

void SendHttpRequest(HttpResponse& response, const std::string& url, const std::string& method,
                     const PelkSessionPtr& session, const HttpRequestOptions& options) {
  ParsedUrl parsed = ParseRequestUrl(url);
  // file URLs are read from disk: no transfer, no cookies, and options and method checks are not
  // applied.
  if (parsed.scheme == "file") {
    LoadLocalFile(response, parsed, method);
    return;
  }
  HttpTransfer transfer = PrepareTransfer(parsed, options);
  transfer.acceptGzip = true;
  AddSessionCookies(transfer.headers, session, parsed);
  std::string language = GetAcceptLanguage();
  if (!language.empty()) transfer.headers.push_back("Accept-Language: " + language);
  // A caller's extraHeader replaces the default Referer and may hold several lines.
  AddHeaderLines(transfer.headers, options.extraHeader.empty() ? DefaultReferer(parsed) : options.extraHeader);
  // The method is checked only after the transfer is built, so options are applied (for example a
  // CA bundle fetch) even for a method that then raises.
  if (method != "GET" && method != "HEAD" && method != "DELETE") {
    char message[256];
    std::snprintf(message, sizeof message, "Unsupported method %s", method.c_str());
    throw EPelkException(message);
  }
  transfer.method = method;
  HttpClient client;
  PerformWithKeyEvents(client, transfer, response, options.clientCertificatePath);
  // Overwrites the URL on the response with the one the caller gave.
  response.url = url;
  // Cookies set by the reply, including those from earlier redirect hops, go into the session.
  ApplySessionCookies(session, response);
}

void SendHttpRequestWithBody(HttpResponse& response, const std::string& url, std::string_view body,
                             const std::string& method, const std::string& contentType, const std::string& user,
                             const SecretText& password, const PelkSessionPtr& session,
                             const HttpRequestOptions& options) {
  ParsedUrl parsed = ParseRequestUrl(url);
  HttpTransfer transfer = PrepareTransfer(parsed, options);
  transfer.acceptGzip = true;
  AddSessionCookies(transfer.headers, session, parsed);
  AddHeaderLines(transfer.headers, options.extraHeader.empty() ? DefaultReferer(parsed) : options.extraHeader);
  // An explicit user replaces the credentials PrepareTransfer took from the URL; an empty one
  // leaves them.
  if (!user.empty()) {
    transfer.user = user;
    transfer.password = password;
  }
  // Only POST, PUT and DELETE carry a body here; GET and HEAD go through SendHttpRequest.
  if (method != "POST" && method != "PUT" && method != "DELETE") {
    char message[256];
    std::snprintf(message, sizeof message, "Unsupported method %s", method.c_str());
    throw EPelkException(message);
  }
  transfer.method = method;
  transfer.body = body;
  transfer.contentType = contentType;
  HttpClient client;
  PerformWithKeyEvents(client, transfer, response, options.clientCertificatePath);
  response.url = url;
  ApplySessionCookies(session, response);
}

}  // namespace rz::http
