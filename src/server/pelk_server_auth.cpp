// The callbacks the request core hands to its connection: Basic and Negotiate answers to a 401,
// and the password of the client's private key. Credentials are given only to the server's own
// origin, and each answer takes the call's own credentials before what the shared session keeps.
#include <optional>

#include "common/secret_text.h"
#include "http/http_requests.h"
#include "http/negotiate_handler.h"
#include "server/default_client_files.h"
#include "server/pelk_server.h"
#include "server/pelk_server_connection.h"

namespace rz::server {
namespace {

bool ToServerOrigin(const std::optional<http::ParsedUrl>& server, const std::string& requestUrl) {
  std::optional<http::ParsedUrl> request = http::ParseHttpUrl(requestUrl);
  return server && request && http::SameOrigin(*server, *request);
}

}  // namespace

bool PelkServer::PasswordToAnswerWith(std::string& user, SecretText& password) {
  if (ownCredentials_.HasPassword()) {
    user = ownCredentials_.user;
    password = ownCredentials_.password;
    return true;
  }
  // A call given no password answers with the one a call before it kept for the session user on
  // this very origin: one given for another scheme or port of the host is another service's, and
  // one given over https must not go out in clear.
  if (!ownCredentials_.storeUsed) return false;
  user = GetUser();
  std::string key = UserAtHostKey();
  return !user.empty() && !key.empty() && GetSession()->GetOriginPassword(key, serverUrl_->Origin(), password);
}

bool PelkServer::BasicAuthorize(http::HttpRequestState& request, const std::string& challenge) {
  if (authorizeBusy_) return false;
  if (!ToServerOrigin(serverUrl_, request.url)) return false;
  ScopedFlag busy(authorizeBusy_);
  bool result = false;
  std::string before = SessionCookieLines(request.url);
  std::string user;
  SecretText password;
  if (events_.onHttpAuthorize) {
    result = events_.onHttpAuthorize(request, challenge);
  } else if (PasswordToAnswerWith(user, password)) {
    // The credentials replace a bearer token the first try carried.
    http::RemoveHeaderLines(request.headers, "Authorization");
    request.user = std::move(user);
    request.password = std::move(password);
    result = true;
  }
  if (result) {
    std::string after = SessionCookieLines(request.url);
    if (after != before) {
      std::erase_if(request.headers, [](const std::string& line) { return line.rfind("Cookie:", 0) == 0; });
      size_t start = 0;
      while (start < after.size()) {
        size_t end = after.find('\n', start);
        if (end == std::string::npos) end = after.size();
        if (end > start) request.headers.push_back(after.substr(start, end - start));
        start = end + 1;
      }
    }
    recreateClient_ = true;
    // Later connections present the client certificate the authorization may have brought.
    std::string certificate = GetClientCertificatePath(), key = GetClientPrivateKeyPath();
    if (client_ && client_->tls && client_->tls->enabled && !certificate.empty() && !key.empty()) {
      client_->tls->clientCertificateFile = certificate;
      client_->tls->clientKeyFile = key;
    }
  }
  return result;
}

bool PelkServer::NegotiateAuthorize(http::HttpRequestState& request, const std::string& challenge,
                                    const std::string& spn) {
  if (!ToServerOrigin(serverUrl_, request.url)) return false;
  bool result = false;
  if (challenge.find("Negotiate") != std::string::npos) {
    // Without a password, the process's current Kerberos ticket.
    std::string user;
    SecretText password;
    if (!PasswordToAnswerWith(user, password)) user.clear();
    try {
      result = http::MakeNegotiateAuthorizeHandler(spnDomain_, user, std::move(password), spn)(request, challenge);
    } catch (const std::exception& error) {
      Log(LogLevel::Warning, std::string("Unable to negotiate SSPI: ") + error.what());
      result = false;
    }
  } else if (events_.onHttpAuthorize) {
    result = events_.onHttpAuthorize(request, challenge);
  }
  return result;
}

SecretText PelkServer::ClientKeyPassword(const std::string& certificatePath) {
  if (ownCredentials_.OpensKeyOf(certificatePath)) return ownCredentials_.keyPassword;
  // The default files' key is this process's own: its password is known whatever session the
  // call has (a call of another user replaces the shared session, and the password with it).
  if (!certificatePath.empty() && certificatePath == DefaultClientCertificateFile())
    if (std::optional<SecretText> known = KnownDefaultClientKeyPassword(GetDefaultClientFiles())) return *known;
  SecretText password;
  if (!certificatePath.empty() && GetSession()->GetPassword(certificatePath, password)) return password;
  if (events_.onGetPrivateKeyPassword) return events_.onGetPrivateKeyPassword(certificatePath);
  return {};
}

}  // namespace rz::server
