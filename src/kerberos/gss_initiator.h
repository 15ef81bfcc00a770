// A Kerberos security context built step by step by the client, as SASL GSSAPI binds need it:
// channel bindings to a TLS connection, message protection, and the authenticated principal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "kerberos/gssapi_library.h"

namespace rz::kerberos {

struct GssInitiatorRequest {
  std::string target;          // the service principal, "ldap/host@REALM"
  std::string user;            // with a password: the user whose credentials are acquired
  SecretText password;         // empty: the current user's ticket cache
  std::string channelBinding;  // application data of the channel bindings; empty for none
};

// "tls-server-end-point:" and the hash of the server's certificate (RFC 5929); hashes longer
// than 64 bytes are refused.
std::string TlsServerEndPointBinding(std::string_view certificateHash);

class GssInitiator {
 public:
  // Loads the library (EGssapiUnavailable when it cannot be loaded); acquires nothing yet.
  explicit GssInitiator(GssInitiatorRequest request);
  ~GssInitiator();
  GssInitiator(const GssInitiator&) = delete;
  GssInitiator& operator=(const GssInitiator&) = delete;

  // One step: the server's token (empty for the first step) to the token for the server (empty
  // when there is nothing to send). Asks for confidentiality, integrity and mutual
  // authentication. Throws EGssapiError.
  std::string Step(std::string_view serverToken);
  bool Established() const;

  // One message protected for the peer: encrypted and signed when `seal`, else signed only.
  std::string Wrap(std::string_view message, bool seal);
  struct Unwrapped {
    std::string message;
    bool sealed = false;  // it travelled encrypted
  };
  Unwrapped Unwrap(std::string_view token);
  // The longest message whose wrapping (as Wrap makes it) takes at most `maxToken` bytes; 0
  // when not even an empty one fits.
  size_t WrapSizeLimit(size_t maxToken, bool seal);

  // The client's principal in the established context, "user@REALM".
  std::string ClientPrincipal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rz::kerberos
