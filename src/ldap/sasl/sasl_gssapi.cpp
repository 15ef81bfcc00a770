// The SASL GSSAPI mechanism: context tokens, the security-layer negotiation, and the layer.
#include "ldap/sasl/sasl_gssapi.h"

#include <algorithm>

#include "common/byte_order.h"
#include "common/exception_message.h"
#include "common/text/ascii.h"
#include "kerberos/gssapi_library.h"
#include "kerberos/principal_names.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

[[noreturn]] void Fail(const std::string& text) { throw ESaslBindFailure("Kerberos: " + text); }

// The library's failures carry the class name, as every failure of a Kerberos step does.
template <class Work>
auto Guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const kerberos::EGssapiError& e) {
    throw ESaslBindFailure(std::string("Kerberos EGssapiError: ").append(MessageOf(e)));
  }
}

std::string LayerNames(uint8_t layers) {
  std::string names;
  for (auto [bit, name] : {std::pair{kslNone, "kslNone"}, std::pair{kslIntegrity, "kslIntegrity"},
                           std::pair{kslConfidentiality, "kslConfidentiality"}}) {
    if (!(layers & bit)) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

std::string DomainUser(const std::string& principal) {
  const size_t at = principal.rfind('@');
  if (at == std::string::npos) return principal;
  return kerberos::PrincipalToDomainUser(std::string_view(principal).substr(0, at),
                                         std::string_view(principal).substr(at + 1));
}

}  // namespace

std::string DefaultKerberosSpn(std::string_view host, std::string_view domain) {
  std::string spn = "LDAP/" + std::string(host);
  if (!domain.empty()) spn += "@" + UpperAscii(domain);
  return spn;
}

SaslGssapiMechanism::SaslGssapiMechanism(SaslGssapiRequest request) : request_(std::move(request)) {
  kerberos::GssInitiatorRequest initiator;
  initiator.target = request_.spn;
  initiator.user = request_.user;
  initiator.password = std::move(request_.password);
  if (!request_.endPointHash.empty())
    initiator.channelBinding = Guarded([&] { return kerberos::TlsServerEndPointBinding(request_.endPointHash); });
  try {
    context_ = std::make_unique<kerberos::GssInitiator>(std::move(initiator));
  } catch (const EPelkException&) {  // no library file, or one without the functions we need
    Fail("Error initializing the library");
  }
}

SaslGssapiMechanism::~SaslGssapiMechanism() = default;

// The token in the server's credentials. Some servers send them as [7] holding [3] { mechanism,
// token } rather than the token alone; no GSSAPI token starts with either tag. Those servers
// want the confidentiality layer even over TLS.
std::string SaslGssapiMechanism::Token(std::string_view serverCredentials) {
  BerReader outer(serverCredentials);
  std::string_view data = serverCredentials;
  if (outer.PeekTag() == 0xA7) {
    auto inside = outer.Read(0xA7);
    if (!inside) Fail("Unexpected SecLayer response");
    data = *inside;
  }
  BerReader wrapped(data);
  if (wrapped.PeekTag() != 0xA3) return std::string(data);
  auto credentials = wrapped.Read(0xA3);
  if (!credentials) Fail("Unexpected SecLayer response");
  BerReader parts(*credentials);
  if (!parts.Read(0x04)) Fail("Unexpected SecLayer response");
  std::string_view token;
  if (auto tag = parts.PeekTag()) {
    auto value = parts.Read(*tag);
    if (!value) Fail("Unexpected SecLayer response");
    token = *value;
  }
  forceLayer_ = true;
  return std::string(token);
}

std::optional<std::string> SaslGssapiMechanism::InitialResponse() {
  // The client speaks first in Kerberos. Asking with the mechanism alone lets a server open a
  // context of its own, which some directories do (Samba answers with a SPNEGO hint and then
  // refuses the client's token).
  return Guarded([&] { return context_->Step({}); });
}

std::string SaslGssapiMechanism::Step(std::string_view serverCredentials) {
  const std::string token = Token(serverCredentials);
  switch (stage_) {
    case Stage::Establishing: {
      std::string next = Guarded([&] { return context_->Step(token); });
      // Once the context stands, the answer (the last token, or nothing) asks for the layer offer.
      if (context_->Established()) stage_ = Stage::AwaitingOffer;
      return next;
    }
    case Stage::AwaitingOffer:
      stage_ = Stage::Negotiated;
      return ChooseLayer(token);
    case Stage::Negotiated:
      break;
  }
  Fail("aborted SASL handshake");
}

std::string SaslGssapiMechanism::ChooseLayer(std::string_view wrappedOffer) {
  const std::string offer = Guarded([&] { return context_->Unwrap(wrappedOffer).message; });
  if (offer.size() != 4) Fail("Unexpected SecLayer response");
  const auto layers = static_cast<uint8_t>(offer[0]);
  const auto size = static_cast<uint32_t>(BigEndianValue(std::string_view(offer).substr(1, 3)));
  std::string answer(4, '\0');
  if (layers == 0) {
    if (size != 0) Fail("Unexpected secmaxsize=" + std::to_string(size));
  } else if (!(layers & kslConfidentiality)) {
    Fail("Unsupported [" + LayerNames(layers) + "] method(s)");
  } else if (request_.overTls && !forceLayer_) {
    // TLS already protects the connection: no layer (the answer stays four zero bytes).
  } else {
    // A layer through which not one message could pass is no layer.
    if (size == 0) Fail("Unexpected secmaxsize=0");
    const uint32_t accepted = std::min(size, kMaxClientBuffer);
    answer = {static_cast<char>(kslConfidentiality), static_cast<char>(accepted >> 16),
              static_cast<char>((accepted >> 8) & 0xFF), static_cast<char>(accepted & 0xFF)};
    useLayer_ = true;
    serverBuffer_ = size;
  }
  answer += request_.authzId;
  return Guarded([&] { return context_->Wrap(answer, false); });
}

void SaslGssapiMechanism::Finish(std::string_view serverCredentials) {
  const std::string token = Token(serverCredentials);
  if (stage_ == Stage::Establishing && !token.empty()) {
    if (!Guarded([&] { return context_->Step(token); }).empty()) Fail("aborted SASL handshake");
  }
  // A server that ends the exchange before the client has authenticated it, or before the
  // layer it offered was chosen, has not completed the bind.
  if (!context_->Established() || stage_ == Stage::AwaitingOffer) Fail("aborted SASL handshake");
  boundUser_ = DomainUser(Guarded([&] { return context_->ClientPrincipal(); }));
}

std::unique_ptr<LdapSecurityLayer> SaslGssapiMechanism::TakeSecurityLayer() {
  if (!useLayer_ || !context_) return nullptr;
  return std::make_unique<GssapiSecurityLayer>(std::move(context_), serverBuffer_);
}

GssapiSecurityLayer::GssapiSecurityLayer(std::unique_ptr<kerberos::GssInitiator> context, size_t serverBuffer)
    : context_(std::move(context)), serverBuffer_(serverBuffer) {
  maxPiece_ = Guarded([&] { return context_->WrapSizeLimit(serverBuffer_, true); });
}

std::string GssapiSecurityLayer::Wrap(std::string_view message) {
  return Guarded([&] { return context_->Wrap(message, true); });
}

std::string GssapiSecurityLayer::Unwrap(std::string_view frame) {
  kerberos::GssInitiator::Unwrapped unwrapped = Guarded([&] { return context_->Unwrap(frame); });
  if (!unwrapped.sealed) Fail("the server sent a message that was not sealed");
  return std::move(unwrapped.message);
}

}  // namespace rz::ldap
