// The module's management-server calls, on the login session they share.
#include "server/server_calls.h"

#include <mutex>

#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/values/json_bridge.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

constexpr const char* kApplicationName = "ziruvezizazaro";

// The module's login session, the one every call shares: made by the first call, kept until the
// module goes. Its secrets and cookies are guarded by its own lock, so that calls on two threads
// may overlap.
struct SharedSessionSlot {
  ForkSafeMutex lock{AtFork::Wait};
  http::PelkSessionPtr session;
};

SharedSessionSlot& SessionSlot() {
  // Never destroyed: daemon threads may still be inside a request when the process exits.
  static constinit ForkSafeLazy<SharedSessionSlot> slot;
  return slot.Get();
}

// The session as it stands, whoever its user.
http::PelkSessionPtr SharedSession() {
  SharedSessionSlot& slot = SessionSlot();
  std::lock_guard<ForkSafeMutex> guard(slot.lock);
  if (!slot.session) slot.session = std::make_shared<http::PelkServerSession>();
  return slot.session;
}

// The session of `user`: the shared one when it belongs to that user already, else a new one in
// its place. The session of the previous user is replaced, never emptied: calls that are still
// exchanging with it keep the cookies, the token and the key password they started with.
http::PelkSessionPtr SharedSessionFor(const std::string& user) {
  SharedSessionSlot& slot = SessionSlot();
  std::lock_guard<ForkSafeMutex> guard(slot.lock);
  if (!slot.session || slot.session->GetSessionUser() != user) {
    auto fresh = std::make_shared<http::PelkServerSession>();
    fresh->SetSessionUser(user);
    slot.session = std::move(fresh);
  }
  return slot.session;
}

// The server object of one call, configured from section "global" of the ini file, with the
// shared session as it stands.
PelkServerPtr CallServer(const std::string& configFilename) {
  PelkServerPtr server = PelkServer::Create({}, kApplicationName);
  server->SetSession(SharedSession());
  server->LoadConfigFromIni(configFilename, "global", false);
  return server;
}

LoginOutcome DescribeLogin(PelkServer& server, const LoginCall& call) {
  http::PelkSessionPtr session = server.GetSession();
  LoginOutcome outcome;
  outcome.user = call.user;
  outcome.certificateFile = server.GetClientCertificatePath();
  outcome.privateKeyFile = server.GetClientPrivateKeyPath();
  SecretText stored;
  if (!call.keyPassword.empty())
    outcome.keyPassword = call.keyPassword;
  else if (!outcome.certificateFile.empty() && session->GetPassword(outcome.certificateFile, stored))
    outcome.keyPassword = std::move(stored);
  if (call.getAcls) {
    JsonDoc acls = JsonDoc::NewObject();
    if (SuperObjectPtr held = server.GetUserAcls(); held && held->IsObject()) SuperObjectToDocVariant(held, acls);
    outcome.acls = std::move(acls);
  }
  // The token of this login: the one its reply carried, else the one the call was given. A token
  // the session holds from another call is not handed out: it would come back whatever this login
  // brought, also from a server that issues none.
  if (call.getToken && server.OwnCredentials().token) {
    outcome.token = *server.OwnCredentials().token;
  } else {
    // The cookies of the login's own origin only: the session may hold those of the user's
    // logins elsewhere, which a caller handing this dict back to this server must not send here.
    // Each says itself where it may go again (HeldCookieGoesTo): its host, or the domain a
    // server gave it with a leading dot, and Secure when it came over https.
    http::PelkCookieArray own;
    if (const std::optional<http::ParsedUrl>& url = server.GetParsedServerURL())
      session->WithCookies([&](http::PelkCookieManager& manager) { own = manager.OriginCookies(*url); });
    outcome.cookiesJson = http::CookiesAsJson(own);
  }
  return outcome;
}

// Keeps a key password in the session for later calls, and gives it to this call's server
// object, which opens the key with it whatever another call stores under the same path meanwhile.
void UseKeyPassword(PelkServer& server, const SecretText& keyPassword) {
  std::string resolved = server.GetClientCertificatePath();
  if (resolved.empty()) return;
  server.GetSession()->SetPassword(resolved, keyPassword);
  server.OwnCredentials().keyCertificate = resolved;
  server.OwnCredentials().keyPassword = keyPassword;
}

// Keeps a token in the session for later calls of its user, and sends it with this call.
void UseToken(PelkServer& server, const std::string& tokenKey, const SecretText& token) {
  server.GetSession()->SetPassword(tokenKey, token);
  server.OwnCredentials().token = token;
}

// A flag of a cookie a caller holds (Secure, HttpOnly) is set unless it says false: False, 0,
// "false", "0", an empty text or none. Whatever else a caller wrote ("TRUE", "on") keeps a
// Secure cookie off plain http rather than sending it there on a misreading.
bool HeldFlagIsSet(const Variant* value) {
  if (!value || value->IsEmptyOrNull()) return false;
  if (value->IsText()) {
    const std::string& text = value->TextValue();
    return !text.empty() && text != "0" && !SameTextAscii(text, "false");
  }
  if (value->Kind() == VariantKind::Boolean || value->IsInteger() || value->IsFloat()) return value->AsBoolean();
  return true;
}

// Puts the kept login back on the server object and its session. The session is already the one
// of the call's user; when that is another user than the login's, the login's certificate files
// are still used, but its secrets and cookies, which belong to the login's user, are not put into
// that session nor used.
void ApplyKeptLogin(PelkServer& server, const KeptLogin& login, bool useSslAuth,
                    const std::optional<SecretText>& tokenArgument) {
  http::PelkSessionPtr session = server.GetSession();
  bool ownLogin = login.user == server.GetUser();
  if (useSslAuth && !login.certificateFile.empty() && !login.privateKeyFile.empty() &&
      FileExists(login.certificateFile) && FileExists(login.privateKeyFile)) {
    server.SetClientCertificatePath(login.certificateFile);
    server.SetClientPrivateKeyPath(login.privateKeyFile);
    if (ownLogin && login.keyPassword) UseKeyPassword(server, *login.keyPassword);
  }
  RequireHeaderText(login.token.str(), "token");
  if (tokenArgument) RequireHeaderText(tokenArgument->str(), "token");
  if (!ownLogin) return;
  std::string tokenKey = server.GetTokenKey(server.GetUser());
  if (!login.token.empty()) UseToken(server, tokenKey, login.token);
  if (tokenArgument) UseToken(server, tokenKey, *tokenArgument);
  if (!login.cookies || !login.cookies->IsObject() || login.cookies->Count() == 0) return;
  const std::optional<http::ParsedUrl>& url = server.GetParsedServerURL();
  const JsonDoc& list = *login.cookies;
  for (size_t i = 0; i < list.Count(); ++i) {
    const Variant& cookie = list.Value(i);
    auto member = [&](const char* name) { return cookie.IsDocument() ? cookie.Doc().Find(name) : nullptr; };
    // The bytes the cookie had, from the text the dict carries them in (CookiesAsJson).
    auto text = [&](const std::string& held) {
      std::string bytes = http::CookieTextFromJson(held);
      RequireHeaderText(bytes, "session cookie");
      return bytes;
    };
    auto field = [&](const char* name) {
      const Variant* value = member(name);
      return text(value && !value->IsEmptyOrNull() ? value->ToText() : std::string());
    };
    std::string domain = field("Domain");
    bool secure = HeldFlagIsSet(member("Secure"));
    // Only a domain cookie (a leading dot) names its domain again: a host-only one set with a
    // Domain attribute would become a cookie of the hosts below its host in the next login's dict.
    std::string line = "Set-Cookie: " + text(list.Name(i)) + "=" + field("Value") + "; Expires=" + field("Expires") +
                       (domain.starts_with('.') ? "; Domain=" + domain : "") + "; Path=" + field("Path") +
                       (secure ? "; Secure" : "") + (HeldFlagIsSet(member("HttpOnly")) ? "; HttpOnly" : "");
    // Where it goes is what the dict says of it, alike in every process: its Domain, and over
    // https alone when Secure.
    if (!url || !http::HeldCookieGoesTo(*url, domain, secure)) continue;
    session->WithCookies([&](http::PelkCookieManager& manager) { manager.ApplySetCookies(*url, line); });
  }
}

}  // namespace

void RequireHeaderText(std::string_view text, const char* what) {
  if (!http::IsHeaderSafe(text)) throw EPelkException(std::string("Invalid ") + what + ": line breaks are not allowed");
}

// A line that is no header (a request line, a bare CR inside a line) is refused rather than sent.
void RequireHeaderLines(const std::string& lines) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string_view line(lines.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      size_t colon = line.find(':');
      bool named = colon != std::string_view::npos && colon > 0 &&
                   line.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
      if (!named || !http::IsHeaderSafe(line))
        throw EPelkException("Invalid additional_headers: each line must be \"Name: value\"");
    }
    start = end + 1;
  }
}

LoginOutcome Login(const LoginCall& call, const NetworkWindow& window) {
  // Refused before it is kept: every later request of the user would carry it as a header.
  RequireHeaderText(call.loginToken.str(), "login_token");
  // The previous user's certificate files stay: they are named after that user, and its requests
  // with the login it keeps still present them. They go at its own logout or replacement.
  PelkServerPtr server = CallServer(call.configFilename);
  server->SetSession(SharedSessionFor(call.user));
  if (!call.certificateFile.empty()) {
    server->SetClientCertificatePath(call.certificateFile);
    server->SetClientPrivateKeyPath(call.privateKeyFile);
    if (!call.keyPassword.empty()) UseKeyPassword(*server, call.keyPassword);
  }
  if (!call.loginToken.empty()) UseToken(*server, server->GetTokenKey(call.user), call.loginToken);

  std::string errorMessage;
  bool loggedIn = window([&] {
    return server->Login(call.method, errorMessage, call.getToken, call.password, call.otpCode, {}, nullptr) ==
           LoginResult::Accepted;
  });
  if (!loggedIn) throw EPelkException("Login failed: " + errorMessage);
  return DescribeLogin(*server, call);
}

void Logout(const std::string& configFilename) { CallServer(configFilename)->Logout(); }

http::HttpResponse Request(const RequestCall& call, const NetworkWindow& window) {
  RequireHeaderLines(call.extraHeaders);
  // The call's user, settled before the session is chosen: the user argument, else the user of
  // the kept login. Only a change of that user replaces the shared session.
  std::string callUser = !call.user.empty() || !call.login ? call.user : call.login->user;
  PelkServerPtr server = CallServer(call.configFilename);
  server->SetSession(SharedSessionFor(callUser));
  if (call.useSslAuth) {
    server->SetClientCertificatePath({});
    server->SetClientPrivateKeyPath({});
  } else {
    // Only the ini file's own certificate: the default files hold the login's certificate,
    // whose key password the session may no longer have.
    server->SetDefaultClientFilesUsed(false);
  }
  if (call.login) ApplyKeptLogin(*server, *call.login, call.useSslAuth, call.token);

  std::string method = call.method;
  std::string_view body;
  if (call.body) {
    body = call.body->substr(0, call.body->find('\0'));
    if (method.empty()) method = "POST";
  }
  if (method.empty()) method = "GET";
  if (!call.user.empty() && !call.password.empty()) {
    // Kept for the user's later calls; this call answers its own challenge with it whatever
    // another call stores there meanwhile.
    server->KeepSessionPassword(call.password);
    server->OwnCredentials().user = server->GetUser();
    server->OwnCredentials().password = call.password;
  }

  http::HttpResponse response;
  window([&] {
    server->HttpRequest(response, call.action, {}, method, call.tryKerberos, false, "application/json",
                        body, nullptr, call.extraHeaders);
    return true;
  });
  return response;
}

}  // namespace rz::server
