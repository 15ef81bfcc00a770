// The secrets one call was given to answer its own server's challenges with.
#pragma once

#include <optional>
#include <string>

#include "common/secret_text.h"

namespace rz::server {

// Calls of one user run at once on one shared session, whose store keeps secrets for later
// calls. A call answers with what it was given, before anything that store holds, so that it
// never authenticates with the secret another call has just stored there.
struct CallCredentials {
  std::string user;  // with password: the user it belongs to
  SecretText password;
  std::string keyCertificate;  // with keyPassword: the certificate whose key it opens
  SecretText keyPassword;
  std::optional<SecretText> token;  // the bearer token

  bool HasPassword() const { return !user.empty() && !password.empty(); }
  bool OpensKeyOf(const std::string& certificate) const {
    return !certificate.empty() && certificate == keyCertificate && !keyPassword.empty();
  }
};

}  // namespace rz::server
