// The authorize handler that answers an HTTP "Negotiate" challenge with a Kerberos token.
#pragma once

#include <string>

#include "http/http_handlers.h"

namespace rz {

// An authorize handler answering a "Negotiate" challenge with a token for HTTP/<host of the
// request>[@spnDomain]; other challenges are left unanswered.
AuthorizeHandler MakeNegotiateAuthorizeHandler(std::string spnDomain, std::string user, std::string password);

}  // namespace rz
