// The short-lived HTTP listener on the loopback address that receives the browser's redirect at
// the end of an OpenID Connect authorisation.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace rz::server {

using QueryParameters = std::map<std::string, std::string>;

class RedirectListener {
 public:
  // Listens on `host` (an IPv4 or IPv6 loopback address: anything else is refused) and `port`;
  // raises when it cannot.
  RedirectListener(const std::string& host, int port);

  // Waits up to timeoutSeconds for the first GET or POST (other methods get 405 and the wait goes
  // on), answers it with 200 and `page`, and gives its query parameters. Nothing on time-out.
  std::optional<QueryParameters> WaitForRedirect(int timeoutSeconds, const std::string& page);

 private:
  UniqueFd socket_;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace rz::server
