// The automatic choice of a login method.
#include "server/login_methods.h"

#include "common/text/ascii.h"

namespace rz::server {

uint8_t ResolveLoginMethod(uint8_t method, std::string_view user, bool hasPassword, std::string_view processAccount) {
  if (method != kLoginAutomatic) return method;
  if (user.find('@') != std::string_view::npos) {
    if (hasPassword) return kLoginKerberosPassword;
    // Only the given name is lowercased; processAccount is compared exactly as passed, so a
    // processAccount holding any capital letter never matches and such a domain account falls to
    // OpenID Connect.
    return LowerAscii(user) == processAccount ? kLoginKerberos : kLoginOidc;
  }
  return hasPassword ? kLoginPassword : kLoginOidc;
}

}  // namespace rz::server
