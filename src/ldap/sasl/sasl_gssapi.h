// The SASL GSSAPI mechanism (Kerberos): the context exchange, the negotiation of the security
// layer, and the sealing layer that then carries every message of the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "kerberos/gss_initiator.h"
#include "ldap/sasl/ldap_sasl.h"

namespace rz::ldap {

// The security layers of the negotiation, one bit each in its first byte.
enum KerbSecLayer : uint8_t {
  kslNone = 0x01,
  kslIntegrity = 0x02,
  kslConfidentiality = 0x04,
};

// The largest message the client says it accepts under a layer.
constexpr uint32_t kMaxClientBuffer = 65536;

// The service principal used when none is set: "LDAP/host", and "@" with the domain in upper
// case when a domain is known.
std::string DefaultKerberosSpn(std::string_view host, std::string_view domain);

struct SaslGssapiRequest {
  std::string spn;
  std::string user;          // with a password: whose credentials are acquired
  SecretText password;       // empty: the current user's tickets
  std::string endPointHash;  // the TLS server certificate's hash; empty: no channel binding
  bool overTls = false;      // the connection already encrypts: no layer unless forced
  std::string authzId;       // the authorisation identity asked for; empty for none
};

class SaslGssapiMechanism : public LdapSaslMechanism {
 public:
  // Throws ESaslBindFailure "Kerberos: Error initializing the library" when GSSAPI cannot be loaded.
  explicit SaslGssapiMechanism(SaslGssapiRequest request);
  ~SaslGssapiMechanism() override;

  std::string_view Name() const override { return "GSSAPI"; }
  // The first context token rides in the first bind request.
  std::optional<std::string> InitialResponse() override;
  // The context tokens, then (once the context stands) the empty answer that asks for the
  // server's layer offer, then the wrapped choice. Failures throw ESaslBindFailure.
  std::string Step(std::string_view serverCredentials) override;
  void Finish(std::string_view serverCredentials) override;
  std::unique_ptr<LdapSecurityLayer> TakeSecurityLayer() override;

  // The authenticated user as "DOMAIN\user", known after Finish.
  std::string AuthenticatedUser() const override { return boundUser_; }

 private:
  std::string Token(std::string_view serverCredentials);
  std::string ChooseLayer(std::string_view wrappedOffer);

  enum class Stage { Establishing, AwaitingOffer, Negotiated };
  SaslGssapiRequest request_;
  std::unique_ptr<kerberos::GssInitiator> context_;
  Stage stage_ = Stage::Establishing;
  bool forceLayer_ = false;
  bool useLayer_ = false;
  uint32_t serverBuffer_ = 0;
  std::string boundUser_;
};

// The layer of a bind that chose confidentiality: every message sealed, and every message
// received must have been sealed.
class GssapiSecurityLayer : public LdapSecurityLayer {
 public:
  GssapiSecurityLayer(std::unique_ptr<kerberos::GssInitiator> context, size_t serverBuffer);
  std::string Wrap(std::string_view message) override;
  std::string Unwrap(std::string_view frame) override;
  size_t MaxOutgoingFrame() const override { return serverBuffer_; }
  size_t MaxWrapInput() const override { return maxPiece_; }

 private:
  std::unique_ptr<kerberos::GssInitiator> context_;
  size_t serverBuffer_;
  size_t maxPiece_;
};

}  // namespace rz::ldap
