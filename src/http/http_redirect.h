// The one redirect rule of every client that follows a Location: where the next request goes,
// what it keeps of the first one, and when a redirect is not followed.
#pragma once

#include <optional>

#include "http/http_client.h"
#include "http/http_url.h"

namespace rz::http {

bool IsRedirectStatus(int status);

// What only the origin of a request may see leaves it: cookies, authorisation headers, Basic
// credentials, the authorize handler and the client certificate. Its TLS side follows the
// target's scheme and host.
void StripOriginCredentials(HttpTransfer& transfer, const ParsedUrl& target);

struct RedirectStep {
  HttpTransfer transfer;  // the request to send next
  bool sameOrigin = true;
};

// The request that `reply` to `sent` asks for. 301, 302 and 303 turn a request other than GET
// and HEAD into a GET without a body; 307 and 308 send it again as it was, body included, but
// only to the origin of `sent`: a body may hold a password, a client secret or a one-time code,
// so a redirect that would carry one elsewhere is not followed and stays the reply. To another
// origin the credentials stay behind (StripOriginCredentials). Nothing when the reply is no
// redirect or its Location gives no http(s) URL.
std::optional<RedirectStep> NextRedirect(const HttpTransfer& sent, const HttpResponse& reply);

}  // namespace rz::http
