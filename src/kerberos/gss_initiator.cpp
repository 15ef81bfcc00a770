// The client's Kerberos security context, step by step, and the messages it protects.
#include "kerberos/gss_initiator.h"

#include <algorithm>
#include <cstdint>

#include "kerberos/gssapi_functions.h"

namespace rz::kerberos {
namespace {

constexpr size_t kMaxEndPointHash = 64;

[[noreturn]] void Fail(const gss::Functions& gss, OM_uint32 major, OM_uint32 minor) {
  throw EGssapiError(gss::StatusText(gss, major, minor));
}

}  // namespace

// Prepends the 21-byte label to the raw hash bytes: a 32-byte SHA-256 hash becomes a 53-byte
// string. A 64-byte hash, the size of a SHA-512 digest, is the longest accepted.
std::string TlsServerEndPointBinding(std::string_view certificateHash) {
  if (certificateHash.size() > kMaxEndPointHash)
    throw EGssapiError("The TLS channel binding hash is longer than " + std::to_string(kMaxEndPointHash) + " bytes");
  return "tls-server-end-point:" + std::string(certificateHash);
}

// The name, credentials and context release themselves through `gss` when State dies. They are
// destroyed in reverse order of declaration, so the context goes before the credentials and the
// target.
struct GssInitiator::State {
  explicit State(const gss::Functions& functions, GssInitiatorRequest r)
      : gss(functions), request(std::move(r)), target(functions), credentials(functions), context(functions) {}

  const gss::Functions& gss;
  GssInitiatorRequest request;
  gss::Name target;
  gss::Credentials credentials;
  gss::Context context;
  // Set on the first Step, which imports the target and, given a password, acquires credentials.
  // Later steps reuse them.
  bool started = false;
  bool established = false;
};

GssInitiator::GssInitiator(GssInitiatorRequest request)
    : state_(std::make_unique<State>(gss::Library(), std::move(request))) {}

GssInitiator::~GssInitiator() = default;

bool GssInitiator::Established() const { return state_->established; }

std::string GssInitiator::Step(std::string_view serverToken) {
  State& s = *state_;
  const gss::Functions& gss = s.gss;
  if (s.established) throw EGssapiError("The security context is already established");
  OM_uint32 major = 0, minor = 0;
  // Without a password, `credentials` stays GSS_C_NO_CREDENTIAL and the library picks the default
  // credentials.
  if (!s.started) {
    s.started = true;
    s.target = gss::ImportName(gss, s.request.target, &gss::kKrb5PrincipalName, "");
    if (!s.request.password.empty()) {
      gss::Name user = gss::ImportName(gss, s.request.user, &gss::kUserName, "");
      gss_buffer_desc password = gss::View(s.request.password.str());
      // Limits the acquired credentials to the Kerberos mechanism, the one initSecContext asks for
      // below.
      gss_OID_set_desc kerberosOnly{1, &gss::kKrb5Mechanism};
      major = gss.acquireCredWithPassword(&minor, user.get(), &password, GSS_C_INDEFINITE, &kerberosOnly,
                                          GSS_C_INITIATE, s.credentials.out(), nullptr, nullptr);
      // Wiped before the error check, so the password is cleared whether or not acquisition
      // succeeded.
      s.request.password.Wipe();
      if (GSS_ERROR(major)) Fail(gss, major, minor);
    }
  }
  // Zero-initialised: only the application data is set, and the address fields stay empty.
  gss_channel_bindings_struct bindings{};
  const bool bound = !s.request.channelBinding.empty();
  if (bound) bindings.application_data = gss::View(s.request.channelBinding);
  gss_buffer_desc input = gss::View(serverToken);
  gss::Buffer output(gss);
  // `inout` keeps the context handle across steps: the first call creates it from GSS_C_NO_CONTEXT
  // and later calls advance it. An empty server token is passed as GSS_C_NO_BUFFER.
  major = gss.initSecContext(&minor, s.credentials.get(), s.context.inout(), s.target.get(), &gss::kKrb5Mechanism,
                             GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_MUTUAL_FLAG, GSS_C_INDEFINITE,
                             bound ? &bindings : GSS_C_NO_CHANNEL_BINDINGS,
                             serverToken.empty() ? GSS_C_NO_BUFFER : &input, nullptr, output.out(), nullptr, nullptr);
  if (GSS_ERROR(major)) Fail(gss, major, minor);
  // On GSS_S_CONTINUE_NEEDED this stays false. The caller sends `output` and calls Step again with
  // the reply. A completing step may still return a final token to send.
  s.established = major == GSS_S_COMPLETE;
  return std::string(output.view());
}

std::string GssInitiator::Wrap(std::string_view message, bool seal) {
  State& s = *state_;
  if (!s.established) throw EGssapiError("The security context is not established");
  OM_uint32 minor = 0;
  int sealed = 0;
  gss_buffer_desc input = gss::View(message);
  gss::Buffer output(s.gss);
  const OM_uint32 major =
      s.gss.wrap(&minor, s.context.get(), seal ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &sealed, output.out());
  if (GSS_ERROR(major)) Fail(s.gss, major, minor);
  // Refuses to hand back a token that was only signed when encryption was asked for.
  if (seal && !sealed) throw EGssapiError("The security context cannot encrypt");
  return std::string(output.view());
}

size_t GssInitiator::WrapSizeLimit(size_t maxToken, bool seal) {
  State& s = *state_;
  if (!s.established) throw EGssapiError("The security context is not established");
  // The library takes an OM_uint32, so larger sizes are clamped: 2^33 becomes 4294967295.
  const auto limit = static_cast<OM_uint32>(std::min<size_t>(maxToken, UINT32_MAX));
  if (s.gss.wrapSizeLimit) {
    OM_uint32 minor = 0;
    OM_uint32 most = 0;
    const OM_uint32 major =
        s.gss.wrapSizeLimit(&minor, s.context.get(), seal ? 1 : 0, GSS_C_QOP_DEFAULT, limit, &most);
    // A failed query falls through to the fixed estimate below.
    if (!GSS_ERROR(major)) return most;
  }
  // A wrapping made to measure would spend a sequence number the peer then misses: the room is
  // taken from the largest a Kerberos wrap token adds (header, confounder, padding, checksum).
  constexpr size_t kLargestOverhead = 128;
  // For example, maxToken 1000 gives 872, and maxToken 100 gives 0.
  return maxToken > kLargestOverhead ? maxToken - kLargestOverhead : 0;
}

GssInitiator::Unwrapped GssInitiator::Unwrap(std::string_view token) {
  State& s = *state_;
  if (!s.established) throw EGssapiError("The security context is not established");
  OM_uint32 minor = 0;
  int sealed = 0;
  gss_buffer_desc input = gss::View(token);
  // Wiped on release because the unwrapped plaintext may be a secret.
  gss::Buffer output(s.gss, /*wipe=*/true);
  const OM_uint32 major = s.gss.unwrap(&minor, s.context.get(), &input, output.out(), &sealed, nullptr);
  if (GSS_ERROR(major)) Fail(s.gss, major, minor);
  // `sealed` reports whether the peer encrypted the token, not merely signed it.
  return Unwrapped{std::string(output.view()), sealed != 0};
}

std::string GssInitiator::ClientPrincipal() {
  State& s = *state_;
  if (!s.established) throw EGssapiError("The security context is not established");
  OM_uint32 minor = 0;
  gss::Name source(s.gss);
  // The context's source name is the initiator, which is this client.
  OM_uint32 major =
      s.gss.inquireContext(&minor, s.context.get(), source.out(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) Fail(s.gss, major, minor);
  gss::Buffer displayed(s.gss);
  major = s.gss.displayName(&minor, source.get(), displayed.out(), nullptr);
  if (GSS_ERROR(major)) Fail(s.gss, major, minor);
  return std::string(displayed.view());
}

}  // namespace rz::kerberos
