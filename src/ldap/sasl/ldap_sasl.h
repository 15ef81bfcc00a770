// What a SASL bind needs of a mechanism, and what a negotiated security layer gives the message
// layer. The client drives the exchange; each mechanism only turns the server's credentials into
// the next ones.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ldap/ldap_error.h"

namespace rz::ldap {

// A mechanism's refusal of what the server sent or of what it negotiated: the bind fails, with
// this text in the client's result state, rather than raising.
class ESaslBindFailure : public ELdap {
 public:
  using ELdap::ELdap;
};

// A security layer chosen during a bind: every LDAP message after the bind travels wrapped in it,
// each frame preceded by its four-byte big-endian length.
class LdapSecurityLayer {
 public:
  virtual ~LdapSecurityLayer() = default;
  // One outgoing message as one frame's payload.
  virtual std::string Wrap(std::string_view message) = 0;
  // One received frame's payload back to message bytes; throws when it does not verify.
  virtual std::string Unwrap(std::string_view frame) = 0;
  // The largest frame payload the peer said it accepts.
  virtual size_t MaxOutgoingFrame() const = 0;
  // The longest piece of a message whose wrapping fits in MaxOutgoingFrame: a longer message
  // goes out as several frames, which the peer joins again (RFC 4422, 3.7).
  virtual size_t MaxWrapInput() const { return MaxOutgoingFrame(); }
};

class LdapSaslMechanism {
 public:
  virtual ~LdapSaslMechanism() = default;
  // The mechanism name sent in the bind request ("DIGEST-MD5", "GSSAPI").
  virtual std::string_view Name() const = 0;
  // The credentials of the first bind request; nothing sends the request without credentials.
  virtual std::optional<std::string> InitialResponse() = 0;
  // The server's credentials of a bind answered "in progress" (14), to the credentials to send next.
  virtual std::string Step(std::string_view serverCredentials) = 0;
  // The bind answered success with these server credentials (possibly empty): checks the server's
  // proof where the mechanism has one and throws when it is wrong or missing.
  virtual void Finish(std::string_view serverCredentials) = 0;
  // The layer to wrap the connection in from now on, or null for none. Called once, after Finish.
  virtual std::unique_ptr<LdapSecurityLayer> TakeSecurityLayer() { return nullptr; }
  // The identity the exchange authenticated, when the mechanism learns it (Kerberos); empty
  // otherwise, and the bind is then recorded under the settings' user name.
  virtual std::string AuthenticatedUser() const { return {}; }
};

}  // namespace rz::ldap
