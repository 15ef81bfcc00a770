// The management-server calls of the module's functions: one login session that every call
// shares and that outlives the calls, the login, the logout, and a request made with the login
// a caller kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/network_window.h"
#include "common/secret_text.h"
#include "common/values/json_doc.h"
#include "http/http_response.h"

namespace rz::server {

struct LoginCall {
  std::string configFilename;
  std::string user;
  SecretText password;
  SecretText loginToken;  // kept as the user's token before the login
  std::string otpCode;
  std::string certificateFile;  // with privateKeyFile: the client certificate to log in with
  std::string privateKeyFile;
  SecretText keyPassword;
  uint8_t method = 0;
  bool getToken = false;
  bool getAcls = false;
};

struct LoginOutcome {
  std::string user;
  std::string certificateFile;
  std::string privateKeyFile;
  std::optional<SecretText> keyPassword;
  std::optional<JsonDoc> acls;     // asked for: an object, empty when no rights are known
  std::optional<SecretText> token;  // asked for and known
  std::string cookiesJson;          // the cookies of the login's origin when no token is returned
};

// Logs the user in, in the module's session of that user; the exchange with the server runs in
// `window`. A refused login throws "Login failed: <reason>".
LoginOutcome Login(const LoginCall& call, const NetworkWindow& window);

// Logs the module's session out of the server of the ini file.
void Logout(const std::string& configFilename);

// A login a caller kept (what Login returned): its files are used for a request when they still
// exist, its secrets and cookies only when it is the login of the request's user.
struct KeptLogin {
  std::string user;
  std::string certificateFile;  // empty when the request does not present a client certificate
  std::string privateKeyFile;
  std::optional<SecretText> keyPassword;
  SecretText token;
  std::optional<JsonDoc> cookies;  // name -> {"Value", "Expires", "Domain", "Path", "Secure", "HttpOnly"}
};

struct RequestCall {
  std::string configFilename;
  std::string action;
  std::string method;  // "" for GET, or POST with a body
  std::optional<std::string_view> body;  // read up to its first NUL
  std::optional<KeptLogin> login;
  std::string user;  // the call's user; "" for the kept login's
  SecretText password;
  std::optional<SecretText> token;  // replaces the kept login's token
  bool tryKerberos = false;
  bool useSslAuth = true;
  std::string extraHeaders;  // "Name: value" lines
};

// Sends one request in the module's session of the call's user; the exchange runs in `window`.
http::HttpResponse Request(const RequestCall& call, const NetworkWindow& window);

// Refuses extra header lines that are not "Name: value" each.
void RequireHeaderLines(const std::string& lines);
// Refuses a text that would end a header line early and start another.
void RequireHeaderText(std::string_view text, const char* what);

}  // namespace rz::server
