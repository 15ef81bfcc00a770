// The Kerberos GSSAPI binding: the library file loaded on first use, and the Negotiate tokens
// of HTTP authentication made with it.
#pragma once

#include <string>

#include "crypto/http_handlers.h"

namespace rz {

void SetGssapiLibraryPath(const std::string& path);
std::string GssapiLibraryPath();

// The first Negotiate token for `servicePrincipal` ("HTTP/host" or "HTTP/host@REALM"), Base64.
// With a user the credentials are acquired with that user's password; without one, the current
// ticket cache is used. Raises with GSSAPI's own text when no token can be made.
std::string NegotiateClientToken(const std::string& servicePrincipal, const std::string& user,
                                 const std::string& password);

// An authorize handler answering a "Negotiate" challenge with a token for HTTP/<host of the
// request>[@spnDomain]; other challenges are left unanswered.
AuthorizeHandler MakeNegotiateAuthorizeHandler(std::string spnDomain, std::string user, std::string password);

}  // namespace rz
