// The login methods of the management server and the choice among them when none is asked for.
#pragma once

#include <cstdint>
#include <string_view>

namespace rz::server {

inline constexpr uint8_t kLoginAutomatic = 0;
inline constexpr uint8_t kLoginPassword = 1;
inline constexpr uint8_t kLoginKerberos = 2;          // the current ticket
inline constexpr uint8_t kLoginKerberosPassword = 3;  // a ticket got with the password
inline constexpr uint8_t kLoginOidc = 4;
inline constexpr uint8_t kLoginToken = 5;
inline constexpr uint8_t kLoginCertificate = 6;

// `method` itself unless it is automatic. A domain account ("@" in the name) uses Kerberos: with
// its password when one is given, else the ticket when it is the account this process runs as
// (`processAccount`, "name@domain"), else OpenID Connect. Any other name logs in by password when
// one is given, else by OpenID Connect. The client certificate is never chosen by itself.
uint8_t ResolveLoginMethod(uint8_t method, std::string_view user, bool hasPassword, std::string_view processAccount);

}  // namespace rz::server
