// The Kerberos GSSAPI binding: the library file loaded on first use, and the Negotiate tokens
// made with it.
#pragma once

#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/secret_text.h"

namespace rz::kerberos {

void SetGssapiLibraryPath(const std::string& path);
std::string GssapiLibraryPath();

// The first Negotiate token for `servicePrincipal` ("HTTP/host" or "HTTP/host@REALM"), Base64.
// With a user the credentials are acquired with that user's password; without one, the current
// ticket cache is used. Raises with GSSAPI's own text when no token can be made.
std::string NegotiateClientToken(const std::string& servicePrincipal, const std::string& user,
                                 const SecretText& password);

// Thrown when no GSSAPI library file can be loaded at all.
class EGssapiUnavailable : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// A failure reported by the GSSAPI library, with the library's own words.
class EGssapiError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// One acceptor step of a Negotiate exchange (SPNEGO or a bare Kerberos token), with the
// credentials of the keytab file `keytabPath` only (not the process-wide keytab).
struct NegotiateAcceptance {
  std::string user;           // the initiator's name once the context is complete, else empty
  std::string responseToken;  // the token for the client, Base64, empty when there is none
};
NegotiateAcceptance AcceptNegotiateToken(const std::string& keytabPath, std::string_view token);

}  // namespace rz::kerberos
