// The client's SASL binds: the digest mechanisms and Kerberos, set up from the client's settings
// and connection each time they run (a reconnection binds again with what the settings hold then).
#include "common/text/ascii.h"
#include "ldap/ldap_client.h"
#include "ldap/sasl/sasl_gssapi.h"

namespace rz::ldap {

// An already bound client returns false without trying. An algorithm with no mechanism name raises
// ELdap. An empty password falls back to a plain Bind().
bool LdapClient::BindSaslDigest(DigestAlgo algo) {
  if (bound_) return false;
  if (DigestMechanismName(algo).empty())
    throw ELdap("Unsupported " + std::string(ClassName()) + ".BindSaslDigest(" +
                std::string(DigestAlgoIdentifier(algo)) + ") algorithm");
  if (settings_.password.empty()) return Bind();
  const bool bound = BindSasl(
      [this, algo]() -> std::unique_ptr<LdapSaslMechanism> {
        return std::make_unique<SaslDigestMechanism>(algo, settings_.userName, settings_.password,
                                                     "ldap/" + LowerAscii(settings_.targetHost));
      },
      lcbDigest);
  // Only a successful bind records the algorithm.
  if (bound) lastDigestAlgo_ = algo;
  return bound;
}

bool LdapClient::BindSaslKerberos(const std::string& authIdentity, std::string* authenticatedUser) {
  if (bound_) return false;
  const bool bound = BindSasl(
      [this, authIdentity]() -> std::unique_ptr<LdapSaslMechanism> {
        // The SPN is derived from the target host and Kerberos domain only when empty. It is then
        // written back into settings_, so later binds reuse it.
        if (settings_.kerberosSpn.empty())
          settings_.kerberosSpn = DefaultKerberosSpn(settings_.targetHost, settings_.kerberosDn);
        SaslGssapiRequest request;
        request.spn = settings_.kerberosSpn;
        request.user = settings_.userName;
        request.password = settings_.password;
        request.overTls = settings_.tls && tls_.enabled;
        // The TLS end-point hash is passed only when TLS is both configured and active, and
        // channel binding is not switched off.
        if (request.overTls && !settings_.kerberosDisableChannelBinding) request.endPointHash = tls_.serverEndPointHash;
        request.authzId = authIdentity;
        return std::make_unique<SaslGssapiMechanism>(std::move(request));
      },
      lcbKerberos);
  if (!bound) return false;
  lastAuthIdentity_ = authIdentity;
  // boundUser_ is read only after a successful bind. On failure the output stays untouched.
  if (authenticatedUser) *authenticatedUser = boundUser_;
  return true;
}

}  // namespace rz::ldap
