// Feeds arbitrary server credentials to the SASL digest mechanism: as a challenge, then as the
// server's proof. Every input must give a response or the client's own exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ldap/ldap_error.h"
#include "ldap/sasl/sasl_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rz::ldap::SaslDigestMechanism mechanism(rz::ldap::DigestAlgo::Md5Sess, "user", rz::SecretText{std::string_view("pw")},
                                          "ldap/host", [] { return "cnonce"; });
  try {
    (void)mechanism.Step(text);
    mechanism.Finish(text);
  } catch (const rz::ldap::ELdap&) {
  }
  return 0;
}
