// The HTTP connection a server object keeps open, with the settings it was opened with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/gzip.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "server/pelk_server.h"

namespace rz::server {

struct PelkServer::Connection {
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>();
  http::ParsedUrl serverUrl;                  // PelkServerURL as parsed when the connection was made
  std::string proxy;                    // tunnelling proxy, "" for a direct connection
  std::optional<http::HttpTlsSettings> tls;   // none for plain http
  int timeoutMs = 0;
  std::string servicePrincipal;         // of Negotiate requests: HTTP/<host>[@<SPN domain>]
};

// Name/value pairs as "name=value" joined by "&", the values URL-encoded; "" for an odd count.
std::string EncodeUrlParameters(const VariantArray& args);

// What one send carries; the connection adds its own settings.
struct ServerRequestParts {
  std::string method;
  std::string url;
  std::string headers;  // CR LF or LF separated lines
  std::string contentType;
  std::string_view body;
  http::HttpBodySource* stream = nullptr;
};

// What a transfer sends in place of a body of kServerGzipBodyFrom bytes and more; it must outlive
// the transfer.
struct CompressedBody {
  std::string text;                        // of a body in memory
  std::unique_ptr<http::GzipBodySource> stream;  // of a streamed body
};

// The transfer of one send on the connection, before it goes.
http::HttpTransfer PrepareServerTransfer(const PelkServer::Connection& connection, const ServerRequestParts& parts,
                                   int keepAliveMs, const std::string& bearerToken, http::AuthorizeHandler authorize,
                                   CompressedBody& compressed);
// One exchange on the kept connection (bodies of kServerGzipBodyFrom bytes and more go gzip),
// then at most one redirect, followed here so that what belongs to the server (cookies, tokens,
// credentials, the client certificate) never goes to another origin.
void SendOnConnection(PelkServer::Connection& connection, const ServerRequestParts& parts, int keepAliveMs,
                      const std::string& bearerToken, http::AuthorizeHandler authorize, http::HttpResponse& response);

// Sets a busy flag for the life of the scope.
class ScopedFlag {
 public:
  explicit ScopedFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~ScopedFlag() { flag_ = false; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace rz::server
