// The request core: the one kept connection of a server object and HttpRequest with its status
// conventions. Failures become statuses: 400 "Http client error: ..." when no connection could
// be made, 401 when sending failed for another reason, 666 for a broken exchange (or a request
// made from inside a running one), 408 when the server did not answer in time; the content of the
// 400, and of a 666 or 408 the exchange ended with, is "Http client error: " and why. After 666 or
// 408 the next request opens a new connection.

#include <utility>

#include "common/paths.h"
#include "common/settings/settings.h"
#include "common/text/names.h"
#include "http/gzip.h"
#include "http/http_redirect.h"
#include "http/http_requests.h"
#include "http/negotiate_handler.h"
#include "server/pelk_server.h"
#include "server/pelk_server_connection.h"

namespace rz::server {
PelkServer::Connection& PelkServer::GetHttpClient(const std::string& action) {
  Log(LogLevel::Enter, "TPelkServer.GetHttpClient(" + action + ")");
  if (client_ && recreateClient_) {
    client_.reset();
    recreateClient_ = false;
  }
  if (!client_) {
    // A new connection takes the settings as they are now: changes made before it need no
    // second one.
    recreateClient_ = false;
    const std::optional<http::ParsedUrl>& url = serverUrl_;
    if (!url) throw EPelkException("No pelkserver url defined");
    urlPath_ = url->address;
    auto connection = std::make_unique<Connection>();
    connection->serverUrl = *url;
    if (!httpProxy_.empty()) {
      if (http::ParseHttpUrl(httpProxy_)) connection->proxy = httpProxy_;
      else Log(LogLevel::Warning, "TPelkServer: the proxy setting is not a URL, connecting directly");
    }
    connection->tls = http::InitHttpTlsContext(
        *url, serverCABundle_, GetClientCertificatePath(), GetClientPrivateKeyPath(),
        [this](const std::string& certificate) { return ClientKeyPassword(certificate); }, connection->proxy,
        defaultTimeOutMS_);
    connection->timeoutMs = defaultTimeOutMS_;
    connection->servicePrincipal = http::HttpServicePrincipal(url->host, spnDomain_);
    client_ = std::move(connection);
  }
  return *client_;
}

std::string PelkServer::SessionCookieLines(const std::string& url) {
  std::string lines;
  if (!ownCredentials_.storeUsed) return lines;
  if (std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url))
    GetSession()->WithCookies([&](http::PelkCookieManager& cookies) { lines = cookies.GetCookieHeader(*parsed); });
  return lines;
}

std::string PelkServer::BuildRequestHeaders(const std::string& path, const std::string& extraHeaders) {
  std::string result = SessionCookieLines(MakeUrlPath({rootURL_, path}));
  if (extraHeaders.empty()) return result;
  if (!result.empty()) result += "\r\n";
  std::string_view rest = extraHeaders;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    if (line.substr(0, 7) != "Cookie:") {
      result.append(line);
      result += "\r\n";
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return result;
}

namespace {

// What a request sends: a POST carries its body, in memory or from its stream.
ServerRequestParts RequestParts(const std::string& method, std::string url, const std::string& dataType,
                                std::string_view data, http::HttpBodySource* stream) {
  ServerRequestParts parts;
  parts.method = method;
  parts.url = std::move(url);
  if (method == "POST") {
    parts.contentType = stream ? (stream->ContentType().empty() ? dataType : stream->ContentType()) : dataType;
    if (stream) stream->Finish();
    parts.stream = stream;
    parts.body = stream ? std::string_view() : data;
  }
  return parts;
}

}  // namespace

http::AuthorizeHandler PelkServer::RequestAuthorize(const Connection& connection, bool kerberos) {
  if (kerberos) {
    return [this, spn = connection.servicePrincipal](http::HttpRequestState& request, const std::string& challenge) {
      return NegotiateAuthorize(request, challenge, spn);
    };
  }
  return [this](http::HttpRequestState& request, const std::string& challenge) {
    return BasicAuthorize(request, challenge);
  };
}

void PelkServer::TellBadKeyPassword() {
  http::BadKeyPasswordHandler handler = events_.onBadPrivateKeyPassword;
  if (!handler)
    if (auto fallback = http::DefaultOnBadPrivateKeyPassword().Get()) handler = *fallback;
  if (handler) handler(GetClientCertificatePath());
}

bool PelkServer::ExchangeOnce(Connection& connection, const ServerRequestParts& parts, bool kerberos,
                              http::HttpResponse& response) {
  try {
    if (parts.method != "GET" && parts.method != "DELETE" && parts.method != "POST")
      throw EPelkException("Method " + parts.method + " not handled");
    SendOnConnection(connection, parts, httpKeepAliveMS_, GetToken(), RequestAuthorize(connection, kerberos),
                     response);
  } catch (const http::EHttpConnectionError& error) {
    using Stage = http::EHttpConnectionError::Stage;
    recreateClient_ = true;
    if (error.GetStage() == Stage::Connecting) {
      // No connection could be made: the outcome of a client that could not be opened.
      if (error.BadKeyPassword()) TellBadKeyPassword();
      Log(LogLevel::Debug, std::string("Error httpclient ") + error.what());
      response.SetClientError(pelkServerURL_, error);
      return false;
    }
    // No whole reply came: what did come is no answer, and the content says why instead, as it
    // does when no connection could be made.
    Log(LogLevel::Debug, std::string("TPelkServer.HttpRequest exchange error: ") + error.what());
    response.SetClientError(parts.url, error);
    response.status = error.GetStage() == Stage::TimedOut ? 408 : http::kClientSideConnectionError;
  } catch (const std::exception& error) {
    Log(LogLevel::Debug, std::string("TPelkServer.HttpRequest send error: ") + error.what());
    response.status = 401;
  }
  return true;
}

void PelkServer::HttpRequest(http::HttpResponse& response, const std::string& action, const VariantArray& args,
                             const std::string& method, bool kerberos, bool raiseOnError,
                             const std::string& dataType, std::string_view data, http::HttpBodySource* stream,
                             const std::string& extraHeaders) {
  Log(LogLevel::Enter, "TPelkServer.HttpRequest URL " + http::RedactUrl(pelkServerURL_ + "/" + action));
  if (pelkServerURL_.empty())
    throw EPelkException("pelk_server is not defined in your " + GetDefaultIniFileName() + " ini file");
  std::lock_guard<std::recursive_mutex> guard(requestLock_);
  response.Clear();
  std::string path = BuildActionURL(action, args);
  if (requestBusy_ || authorizeBusy_) {
    Log(LogLevel::Error, "TPelkServer.HttpRequest is not reentrant. Aborting request with 666 status");
    response.url = path;
    response.status = http::kClientSideConnectionError;
    return;
  }
  ScopedFlag busy(requestBusy_);
  Log(LogLevel::Debug, "Get httpclient");
  Connection* connection;
  try {
    connection = &GetHttpClient(action);
  } catch (const std::exception& error) {
    Log(LogLevel::Debug, std::string("Error httpclient ") + error.what());
    response.SetClientError(pelkServerURL_, error);
    return;
  }
  Log(LogLevel::Debug, "done httpclient");

  ServerRequestParts parts = RequestParts(method, MakeUrlPath({rootURL_, path}), dataType, data, stream);
  for (;;) {
    parts.headers = BuildRequestHeaders(path, extraHeaders);
    if (!ExchangeOnce(*connection, parts, kerberos, response)) return;
    // A server that refuses the client certificate is asked once more without it, on a new
    // connection: the kept one showed the certificate already.
    if (response.status != 400 || !connection->tls || connection->tls->clientCertificateFile.empty()) break;
    connection->tls->clientCertificateFile.clear();
    connection->tls->clientKeyFile.clear();
    connection->client = std::make_unique<http::HttpClient>();
  }
  response.url = parts.url;
  if (response.status == http::kClientSideConnectionError || response.status == 408) recreateClient_ = true;
  if (raiseOnError) response.RaiseOnError();
}

http::HttpTransfer PrepareServerTransfer(const PelkServer::Connection& connection, const ServerRequestParts& parts,
                                   int keepAliveMs, const std::string& bearerToken, http::AuthorizeHandler authorize,
                                   CompressedBody& compressed) {
  http::HttpTransfer transfer;
  transfer.method = parts.method;
  transfer.url = parts.url;
  http::AddHeaderLines(transfer.headers, parts.headers);
  if (!bearerToken.empty()) transfer.headers.push_back("Authorization: Bearer " + bearerToken);
  if (keepAliveMs <= 0) transfer.headers.push_back("Connection: close");
  transfer.contentType = parts.contentType;
  transfer.bodySource = parts.stream;
  transfer.body = parts.body;
  if (parts.stream && parts.stream->Size() >= static_cast<int64_t>(kServerGzipBodyFrom)) {
    compressed.stream = std::make_unique<http::GzipBodySource>(*parts.stream);
    transfer.bodySource = compressed.stream.get();
    transfer.headers.push_back("Content-Encoding: gzip");
  } else if (!parts.stream && parts.body.size() >= kServerGzipBodyFrom) {
    compressed.text = http::GzipCompress(parts.body);
    transfer.body = compressed.text;
    transfer.headers.push_back("Content-Encoding: gzip");
  }
  transfer.proxy = connection.proxy;
  transfer.timeoutMs = connection.timeoutMs;
  // The time-out bounds each silence; this bounds the whole exchange, so that a server that
  // announces a large reply and sends a byte now and then cannot hold the call (and the login or
  // request lock) without end, while a slow but steady upload or download still earns its time.
  transfer.floorBytesPerSecond = http::kDefaultFloorBytesPerSecond;
  transfer.maxRedirects = 0;
  transfer.userAgent = http::GetDefaultUserAgent();
  transfer.acceptGzip = true;
  transfer.tcpKeepAlive = true;
  if (connection.tls) transfer.tls = *connection.tls;
  if (authorize) transfer.onAuthorize = std::make_shared<const http::AuthorizeHandler>(std::move(authorize));
  transfer.replyLimit = kServerReplyLimit;
  return transfer;
}

void SendOnConnection(PelkServer::Connection& connection, const ServerRequestParts& parts, int keepAliveMs,
                      const std::string& bearerToken, http::AuthorizeHandler authorize, http::HttpResponse& response) {
  CompressedBody compressed;
  http::HttpTransfer transfer = PrepareServerTransfer(connection, parts, keepAliveMs, bearerToken, std::move(authorize), compressed);
  connection.client->Perform(transfer, response);
  std::optional<http::RedirectStep> step = http::NextRedirect(transfer, response);
  if (!step) return;
  // The redirect's cookies outlive its reply: whoever keeps the exchange's cookies keeps them too.
  http::HttpResponse redirect = std::move(response);
  if (step->sameOrigin) {
    connection.client->Perform(step->transfer, response);
  } else {
    http::HttpClient other;  // the kept connection stays the server's
    other.Perform(step->transfer, response);
  }
  response.ContinuesFrom(std::move(redirect));
}

}  // namespace rz::server
