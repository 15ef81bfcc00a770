// Negotiate tokens for HTTP: the service principal of a request and the handler that answers the challenge.
#include "http/negotiate_handler.h"

#include <optional>

#include "common/text/ascii.h"
#include "http/http_requests.h"
#include "http/http_url.h"
#include "kerberos/gssapi_library.h"

namespace rz::http {

// Only the host is lowered; spnDomain is kept as given: ("Web.Example.com", "CORP") gives
// "HTTP/web.example.com@CORP".
std::string HttpServicePrincipal(std::string_view host, std::string_view spnDomain) {
  return "HTTP/" + LowerAscii(host) + (spnDomain.empty() ? "" : "@" + std::string(spnDomain));
}

AuthorizeHandler MakeNegotiateAuthorizeHandler(std::string spnDomain, std::string user, SecretText password,
                                               std::string servicePrincipal) {
  // The handler owns its copies of the settings and returns whether it answered the challenge.
  return [spnDomain = std::move(spnDomain), user = std::move(user), password = std::move(password),
          servicePrincipal = std::move(servicePrincipal)](HttpRequestState& request, const std::string& challenge) {
    // The scheme is the text before the first blank; with no blank, find gives npos and the whole
    // challenge is taken, so a bare "Negotiate" in any case matches.
    std::string scheme = LowerAscii(std::string_view(challenge).substr(0, challenge.find(' ')));
    if (scheme != "negotiate") return false;
    std::string principal = servicePrincipal;
    // With no principal given, it is built from the host of the request's own URL; a URL that does
    // not parse leaves the challenge unanswered.
    if (principal.empty()) {
      std::optional<ParsedUrl> url = ParseHttpUrl(request.url);
      if (!url) return false;
      principal = HttpServicePrincipal(url->host, spnDomain);
    }
    std::string token = kerberos::NegotiateClientToken(principal, user, password);
    // Earlier Authorization lines are dropped first, so the request carries only the new token.
    RemoveHeaderLines(request.headers, "Authorization");
    request.headers.push_back("Authorization: Negotiate " + token);
    return true;
  };
}

}  // namespace rz::http
