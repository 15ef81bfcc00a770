// The authorize handler that answers an HTTP "Negotiate" challenge with a Kerberos token.
#pragma once

#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "http/http_handlers.h"

namespace rz::http {

// An authorize handler answering a "Negotiate" challenge with a token for HTTP/<host of the
// request>[@spnDomain], or for `servicePrincipal` when one is given; other challenges are left
// unanswered. Without a user the token comes from the process's current Kerberos ticket.
AuthorizeHandler MakeNegotiateAuthorizeHandler(std::string spnDomain, std::string user, SecretText password,
                                               std::string servicePrincipal = {});
// "HTTP/" + the host in lower case, then "@" + spnDomain when that is not empty.
std::string HttpServicePrincipal(std::string_view host, std::string_view spnDomain);

}  // namespace rz::http
