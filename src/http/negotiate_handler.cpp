#include "http/negotiate_handler.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "http/http_url.h"
#include "kerberos/gssapi_library.h"

namespace rz {

AuthorizeHandler MakeNegotiateAuthorizeHandler(std::string spnDomain, std::string user, std::string password) {
  return [spnDomain = std::move(spnDomain), user = std::move(user), password = std::move(password)](
             HttpRequestState& request, const std::string& challenge) {
    std::string scheme = challenge.substr(0, challenge.find(' '));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "negotiate") return false;
    std::optional<ParsedUrl> url = ParseHttpUrl(request.url);
    if (!url) return false;
    std::string host = url->host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string principal = "HTTP/" + host + (spnDomain.empty() ? "" : "@" + spnDomain);
    std::string token = NegotiateClientToken(principal, user, password);
    request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                         [](const std::string& line) {
                                           return line.size() >= 14 && strncasecmp(line.c_str(), "Authorization:", 14) == 0;
                                         }),
                          request.headers.end());
    request.headers.push_back("Authorization: Negotiate " + token);
    return true;
  };
}

}  // namespace rz
