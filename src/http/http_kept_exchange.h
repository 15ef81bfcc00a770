// The kept-connection exchange: requests written and replies read by us on one connection that
// libcurl opened, for callers that send many small requests to one server.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "http/http_client.h"
#include "http/http_client_internal.h"

namespace rz::http::engine {

// A connection libcurl opened in connect-only mode (it owns the socket and the TLS state), on
// which requests are written and replies read by us.
struct KeptConnection {
  std::shared_ptr<TlsSessionShare> share;  // declared first: it outlives the handle attached to it
  std::unique_ptr<CURL, CurlEasyDeleter> curl;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::string origin;  // scheme://host:port it goes to
  int timeoutMs = 0;
  int socketWaitMs = 0;  // the time-out set on a plain socket now: timeoutMs, or less near a deadline
  HttpTlsSettings tls;
  bool used = false;  // carried a reply: a drop before the next one may be the server's idle close
  std::unique_ptr<char[]> buffer;
};

// One request and its reply on `connection`, within one deadline: the time-out (and the floor rate
// for the bytes that moved either way, when the transfer gives one) bounds the whole exchange, not
// each read. The connection is opened (again) when it is missing, goes elsewhere or was dropped by
// the server while idle.
HttpResult PerformKeptExchange(std::optional<KeptConnection>& connection, const HttpTransfer& transfer,
                               HttpResponse& response);

}  // namespace rz::http::engine
