// The Kerberos GSSAPI binding: the library file loaded on first use, and the Negotiate tokens
// made with it.
#pragma once

#include <string>

namespace rz {

void SetGssapiLibraryPath(const std::string& path);
std::string GssapiLibraryPath();

// The first Negotiate token for `servicePrincipal` ("HTTP/host" or "HTTP/host@REALM"), Base64.
// With a user the credentials are acquired with that user's password; without one, the current
// ticket cache is used. Raises with GSSAPI's own text when no token can be made.
std::string NegotiateClientToken(const std::string& servicePrincipal, const std::string& user,
                                 const std::string& password);

}  // namespace rz
