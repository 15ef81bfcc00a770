// The secrets one call was given to answer its own server's challenges with.
#pragma once

#include <optional>
#include <string>

#include "common/secret_text.h"

namespace rz::server {

// Calls of one user run at once on one shared session, whose store keeps secrets for later
// calls. A call answers with what it was given before anything that store holds. A call that
// must stand on its own secret alone (a login that brings a password, a token, a code or a
// certificate) clears storeUsed: then nothing the store holds (a token, a password, session
// cookies) goes with it, so that it is accepted or refused on what it was given. Any other call
// given nothing of a kind takes what an earlier call stored of that kind, which may be what
// another call has just stored: the session is there to carry secrets from call to call.
struct CallCredentials {
  std::string user;  // with password: the user it belongs to
  SecretText password;
  std::string keyCertificate;  // with keyPassword: the certificate whose key it opens
  SecretText keyPassword;
  std::optional<SecretText> token;  // the bearer token
  bool storeUsed = true;

  bool HasPassword() const { return !user.empty() && !password.empty(); }
  bool OpensKeyOf(const std::string& certificate) const {
    return !certificate.empty() && certificate == keyCertificate && !keyPassword.empty();
  }
};

}  // namespace rz::server
