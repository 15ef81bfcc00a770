// The management-server functions of the main module: login, authenticated requests and logout,
// with one login session that outlives the calls. The login and the request wait on the server
// without the interpreter lock; everything else runs with it.
#include <mutex>

#include "common/json_bridge.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "common/secret_text.h"
#include "host/args.h"
#include "host/gil.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/python_class.h"
#include "host/signature.h"
#include "http/http_client.h"
#include "module/families.h"
#include "module/results.h"
#include "server/pelk_server.h"

namespace rz::module {
namespace {

using py::ParseArgs;

using LoginSignature =
    py::Signature<"ss|zOzppzi",
                  "pelkserver_login(config_filename:str, user:str, password:str=None, cert:tuple=None, login_token: "
                  "str=None, get_token: bool=False, get_acls: bool=False, otp_code:str=None, login_method=0) -> dict">;
using LogoutSignature = py::Signature<"s", "pelkserver_logout(config_filename:str) -> bool">;
using RequestSignature =
    py::Signature<"ss|sz*Ozzpspz",
                  "pelkserver_request(config_filename, action:str, method:str=\"GET\", data:str=None, "
                  "auth_context:dict=None, user:str=None, password:str=None, try_kerberos:bool=False, "
                  "additional_headers:str=None, use_ssl_auth:bool=True, token: str=None) -> dict">;

constexpr const char* kApplicationName = "ziruvezizazaro";

// The module's login session, the one every call shares: made by the first call, kept until the
// module goes. Its secrets and cookies are guarded by its own lock, so that calls on two threads
// may overlap.
struct ModuleSessionSlot {
  std::mutex lock;
  http::PelkSessionPtr session;
};

ModuleSessionSlot& SessionSlot() {
  // Never destroyed: daemon threads may still be inside a request when the process exits.
  static NoDestructor<ModuleSessionSlot> slot;
  return *slot;
}

// The session as it stands, whoever its user.
http::PelkSessionPtr ModuleSession() {
  ModuleSessionSlot& slot = SessionSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (!slot.session) slot.session = std::make_shared<http::PelkServerSession>();
  return slot.session;
}

// The session of `user`: the shared one when it belongs to that user already, else a new one in
// its place. The session of the previous user is replaced, never emptied: calls that are still
// exchanging with it keep the cookies, the token and the key password they started with.
http::PelkSessionPtr ModuleSessionFor(const std::string& user) {
  ModuleSessionSlot& slot = SessionSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (!slot.session || slot.session->GetSessionUser() != user) {
    auto fresh = std::make_shared<http::PelkServerSession>();
    fresh->SetSessionUser(user);
    slot.session = std::move(fresh);
  }
  return slot.session;
}

// The server object of one call, configured from section "global" of the ini file, with the
// module's session as it stands.
server::PelkServerPtr CallServer(const std::string& configFilename) {
  server::PelkServerPtr server = server::PelkServer::Create({}, kApplicationName);
  server->SetSession(ModuleSession());
  server->LoadConfigFromIni(configFilename, "global", false);
  return server;
}

// Texts that end up inside a header line must not end it early and start another.
void RequireHeaderText(std::string_view text, const char* what) {
  if (!http::IsHeaderSafe(text)) throw EPelkException(std::string("Invalid ") + what + ": line breaks are not allowed");
}

// Extra header lines: "Name: value" each, separated by line breaks; a line that is no header
// (a request line, a bare CR inside a line) is refused rather than sent.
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

PyObject* PelkServerLoginFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", "user",     "password", "cert",         "login_token",
                                     "get_token",       "get_acls", "otp_code", "login_method", nullptr};
    const char *configFilename = nullptr, *user = nullptr, *password = nullptr, *loginToken = nullptr,
               *otpCode = nullptr;
    PyObject* cert = nullptr;
    int getToken = 0, getAcls = 0, loginMethod = 0;
    ParseArgs(args, kwargs, LoginSignature::Format(), keywords, &configFilename, &user, &password, &cert, &loginToken,
              &getToken, &getAcls, &otpCode, &loginMethod);
    std::string userText = user;
    SecretText passwordText = py::SecretArg(password), token = py::SecretArg(loginToken), keyPassword;
    // Refused before it is kept: every later request of the user would carry it as a header.
    RequireHeaderText(token.str(), "login_token");
    std::string otp = py::TextArg(otpCode);
    std::vector<std::string> certItems;
    // The two files, then the key's password: a NUL in any of them is refused, never cut short.
    if (cert && cert != Py_None) certItems = py::PathArrayFromPy(cert);
    if (!certItems.empty() && certItems.size() < 2)
      throw EPelkException("cert must hold the certificate file and the private key file, and may add its password");
    if (certItems.size() > 2) keyPassword = SecretText(std::move(certItems[2]));

    // The previous user's certificate files stay: they are named after that user, and its requests
    // with the auth_context it holds still present them. They go at its own logout or replacement.
    server::PelkServerPtr server = CallServer(configFilename);
    server->SetSession(ModuleSessionFor(userText));
    http::PelkSessionPtr session = server->GetSession();
    if (!certItems.empty()) {
      server->SetClientCertificatePath(certItems[0]);
      server->SetClientPrivateKeyPath(certItems[1]);
      std::string resolved = server->GetClientCertificatePath();
      if (!keyPassword.empty() && !resolved.empty()) session->SetPassword(resolved, keyPassword);
    }
    if (!token.empty()) session->SetPassword(server->GetTokenKey(userText), token);
    token.Wipe();

    std::string errorMessage;
    bool loggedIn = py::WithoutInterpreterLock([&] {
      return server->Login(static_cast<uint8_t>(loginMethod & 0xFF), errorMessage, getToken != 0, passwordText,
                           otp, {}, nullptr) == server::LoginResult::Accepted;
    });
    passwordText.Wipe();
    if (!loggedIn) throw EPelkException("Login failed: " + errorMessage);

    JsonDoc result = JsonDoc::NewObject();
    result.AddMember("user", Variant::Text(userText));
    std::string certificatePath = server->GetClientCertificatePath();
    result.AddMember("client_certificate", Variant::Text(certificatePath));
    result.AddMember("client_private_key", Variant::Text(server->GetClientPrivateKeyPath()));
    SecretText stored;
    if (!keyPassword.empty())
      result.AddMember("client_private_key_password", Variant::Text(keyPassword.str()));
    else if (!certificatePath.empty() && session->GetPassword(certificatePath, stored))
      result.AddMember("client_private_key_password", Variant::Text(stored.str()));
    if (getAcls) {
      // Always a dict: no rights known is an empty one, never None.
      JsonDoc acls = JsonDoc::NewObject();
      if (SuperObjectPtr held = server->GetUserAcls(); held && held->IsObject()) SuperObjectToDocVariant(held, acls);
      result.AddMember("user_acls", Variant::Document(std::move(acls)));
    }
    // The server may have spelled the user its own way: the token is kept under that name.
    SecretText sessionToken;
    if (getToken && (session->GetPassword(server->GetTokenKey(userText), sessionToken) ||
                     session->GetPassword(server->GetTokenKey(server->GetUser()), sessionToken))) {
      result.AddMember("token", Variant::Text(sessionToken.str()));
    } else {
      std::string cookies;
      session->WithCookies([&](http::PelkCookieManager& manager) { cookies = manager.AsJson(); });
      result.AddMember("session_cookies", Variant::Document(JsonDoc::Parse(cookies)));
    }
    return py::DocVariantToPyObject(&result, true).release();
  });
}

PyObject* PelkServerLogoutFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", nullptr};
    const char* configFilename = nullptr;
    ParseArgs(args, kwargs, LogoutSignature::Format(), keywords, &configFilename);
    CallServer(configFilename)->Logout();
    return BoolResult(true);
  });
}

// Puts the login that auth_context describes (the dict pelkserver_login returned, or an object
// with those attributes) back on the server object and its session. The session is already the
// one of the call's user; when the user argument named another user than `context`, the login's
// certificate files are still used, but its secrets and cookies, which belong to the context's
// user, are not put into that session.
void ApplyAuthContext(server::PelkServer& server, py::PythonClass& context, bool useSslAuth,
                      const char* tokenArgument) {
  http::PelkSessionPtr session = server.GetSession();
  bool ownLogin = context.GetAttrAsString("user") == server.GetUser();
  if (useSslAuth) {
    std::string certificate = py::PathArg(context.GetAttrAsString("client_certificate"));
    std::string key = py::PathArg(context.GetAttrAsString("client_private_key"));
    if (!certificate.empty() && !key.empty() && FileExists(certificate) && FileExists(key)) {
      server.SetClientCertificatePath(certificate);
      server.SetClientPrivateKeyPath(key);
      if (ownLogin && context.HasKey("client_private_key_password")) {
        SecretText password(context.GetAttrAsString("client_private_key_password"));
        std::string resolved = server.GetClientCertificatePath();
        if (!resolved.empty()) session->SetPassword(resolved, password);
      }
    }
  }
  SecretText token(context.GetAttrAsString("token"));
  RequireHeaderText(token.str(), "token");
  if (tokenArgument) RequireHeaderText(tokenArgument, "token");
  if (!ownLogin) return;
  std::string tokenKey = server.GetTokenKey(server.GetUser());
  if (!token.empty()) session->SetPassword(tokenKey, token);
  if (tokenArgument) session->SetPassword(tokenKey, py::SecretArg(tokenArgument));
  Variant cookies = context.GetAttrAsVariant("session_cookies");
  if (!cookies.IsDocument() || !cookies.Doc().IsObject() || cookies.Doc().Count() == 0) return;
  const JsonDoc& list = cookies.Doc();
  std::string url = server.GetPelkServerURL();
  for (size_t i = 0; i < list.Count(); ++i) {
    const Variant& cookie = list.Value(i);
    auto field = [&](const char* name) {
      const Variant* value = cookie.IsDocument() ? cookie.Doc().Find(name) : nullptr;
      std::string text = value && !value->IsEmptyOrNull() ? value->ToText() : std::string();
      RequireHeaderText(text, "session cookie");
      return text;
    };
    RequireHeaderText(list.Name(i), "session cookie");
    std::string line = "Set-Cookie: " + list.Name(i) + "=" + field("Value") + "; Expires=" + field("Expires") +
                       "; Domain=" + field("Domain") + "; Path=" + field("Path");
    session->WithCookies([&](http::PelkCookieManager& manager) { manager.ApplySetCookies(url, line); });
  }
}

PyObject* PelkServerRequestFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", "action",      "method",             "data",
                                     "auth_context",    "user",        "password",           "try_kerberos",
                                     "additional_headers", "use_ssl_auth", "token",           nullptr};
    const char *configFilename = nullptr, *action = nullptr, *method = "", *user = nullptr, *password = nullptr,
               *additionalHeaders = nullptr, *token = nullptr;
    py::BufferArg data;
    PyObject* authContext = nullptr;
    int tryKerberos = 0, useSslAuth = 1;
    ParseArgs(args, kwargs, RequestSignature::Format(), keywords, &configFilename, &action, &method, data.Out(),
              &authContext, &user, &password, &tryKerberos, &additionalHeaders, &useSslAuth, &token);
    std::string actionText = action, methodText = method, userText = py::TextArg(user);
    std::string extraHeaders = py::TextArg(additionalHeaders);
    RequireHeaderLines(extraHeaders);
    SecretText passwordText = py::SecretArg(password);

    // The call's user, settled before the session is chosen: the user argument, else the user of
    // auth_context. Only a change of that user replaces the shared session.
    py::PythonClassPtr context;
    if (authContext && authContext != Py_None) context = py::PythonClass::Create(authContext, false);
    std::string callUser = !userText.empty() || !context ? userText : context->GetAttrAsString("user");

    server::PelkServerPtr server = CallServer(configFilename);
    server->SetSession(ModuleSessionFor(callUser));
    if (useSslAuth) {
      server->SetClientCertificatePath({});
      server->SetClientPrivateKeyPath({});
    } else {
      // Only the ini file's own certificate: the default files hold the login's certificate,
      // whose key password the session may no longer have.
      server->SetDefaultClientFilesUsed(false);
    }
    if (context) ApplyAuthContext(*server, *context, useSslAuth != 0, token);

    std::string body;
    if (data.Given()) {
      std::string_view bytes = data.View();
      body = std::string(bytes.substr(0, bytes.find('\0')));
      if (methodText.empty()) methodText = "POST";
    }
    if (methodText.empty()) methodText = "GET";
    if (!userText.empty()) {
      if (!passwordText.empty()) {
        std::optional<http::ParsedUrl> url = http::ParseHttpUrl(server->GetPelkServerURL());
        if (url) server->GetSession()->SetPassword(server->GetUser() + "@" + url->host, passwordText);
      }
    }

    http::HttpResponse response;
    py::WithoutInterpreterLock([&] {
      server->HttpRequest(response, actionText, {}, methodText, tryKerberos != 0, false, "application/json", body,
                          nullptr, extraHeaders);
    });
    int64_t size = http::GetResponseContentSize(response);
    return DictBuilder()
        .Text("content", response.content)
        .Int("http_status", response.status)
        .Text("headers", response.headers)
        .Int("size", size >= 0 ? size : static_cast<int64_t>(response.content.size()))
        .Done()
        .release();
  });
}

}  // namespace

FunctionFamily ServerFunctions() {
  static const MainFunction table[] = {
      {43, py::WithKeywords("pelkserver_login", PelkServerLoginFunction, LoginSignature::Doc())},
      {44, py::WithKeywords("pelkserver_logout", PelkServerLogoutFunction, LogoutSignature::Doc())},
      {45, py::WithKeywords("pelkserver_request", PelkServerRequestFunction, RequestSignature::Doc())},
  };
  return table;
}

}  // namespace rz::module
