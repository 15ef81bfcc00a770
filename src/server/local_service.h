// Client of the agent's local HTTP service on the loopback address, and its two token exchanges.
#pragma once

#include <string>
#include <vector>

#include "common/net/network_window.h"
#include "common/secret_text.h"
#include "common/settings/settings.h"
#include "http/http_response.h"

namespace rz::server {

// "<http or https>://127.0.0.1:<service port>/<action>", by the agent settings given.
std::string LocalServiceURI(const PelkSettings& settings, const std::string& action);

// One request to the service over a connection of its own: POST of `body` as JSON when it is not
// empty, else GET; bearer `token` and Basic `user`/`password` when given. A time-out below 1 takes
// the service time-out of the settings. Raises on a missing service certificate, a connection
// failure and an error status.
void PELKLocalGet(http::HttpResponse& response, const std::string& action, const std::string& token,
                  const std::string& user, const SecretText& password, int timeoutMs, const std::string& body);

// The token of the process's user; empty on any failure.
SecretText GetLocalServiceToken();

// The token of `user`, and the groups the service names when `groups` is given; raises. The
// exchange, the wait for another exchange with the same service included, runs in `window`.
SecretText LocalServiceLogin(const std::string& user, const SecretText& password, int timeoutMs,
                             std::vector<std::string>* groups, const NetworkWindow& window);

// A request to the service with the token it is sent with: the token given; else, with a user,
// the token of that user's login (with the service's time-out); else the process's user's token.
// The request's own time-out also bounds the token exchange's wait for another thread's
// (common/exit_lock.h).
struct LocalServiceRequest {
  std::string action;
  SecretText token;
  std::string user;
  SecretText password;
  int timeoutMs = -1;
  std::string body;
};

// PELKLocalGet of `request` with its token; the token exchange and the request run in one
// `window`. Raises as they do.
http::HttpResponse LocalServiceGet(const LocalServiceRequest& request, const NetworkWindow& window);

}  // namespace rz::server
