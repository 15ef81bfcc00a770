// The management-server functions of the main module: login, authenticated requests and logout.
// The login and the request wait on the server without the interpreter lock; everything else runs
// with it.
#include <string>
#include <vector>

#include "common/secret_text.h"
#include "host/args.h"
#include "host/py_convert.h"
#include "host/py_converter.h"
#include "host/python_class.h"
#include "host/signature.h"
#include "http/http_client.h"
#include "module/lock_free_window.h"
#include "module/main_functions.h"
#include "module/results.h"
#include "server/server_calls.h"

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

// Parses the login arguments into a LoginCall, runs server::Login, and turns the outcome into a
// dict whose keys depend on what the server returned.
PyObject* PelkServerLoginFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", "user",     "password", "cert",         "login_token",
                                     "get_token",       "get_acls", "otp_code", "login_method", nullptr};
    // Each "z" argument stays null when it is omitted or None, and the py::SecretArg and
    // py::TextArg helpers receive that null.
    const char *configFilename = nullptr, *user = nullptr, *password = nullptr, *loginToken = nullptr,
               *otpCode = nullptr;
    PyObject* cert = nullptr;
    int getToken = 0, getAcls = 0, loginMethod = 0;
    // The order of these pointers must match both the "ss|zOzppzi" format and the keywords array.
    // A change to one needs the same change to the others.
    ParseArgs(args, kwargs, LoginSignature::Format(), keywords, &configFilename, &user, &password, &cert, &loginToken,
              &getToken, &getAcls, &otpCode, &loginMethod);
    server::LoginCall call;
    call.configFilename = configFilename;
    call.user = user;
    call.password = py::SecretArg(password);
    call.loginToken = py::SecretArg(loginToken);
    call.otpCode = py::TextArg(otpCode);
    // Only the low byte is kept: 257 becomes 1, and -1 becomes 255.
    call.method = static_cast<uint8_t>(loginMethod & 0xFF);
    call.getToken = getToken != 0;
    call.getAcls = getAcls != 0;
    std::vector<std::string> certItems;
    // The two files, then the key's password: a NUL in any of them is refused, never cut short.
    if (cert && cert != Py_None) certItems = py::PathArrayFromPy(cert);
    // An empty tuple means no certificate. A single item is refused, because the key file would be
    // missing.
    if (!certItems.empty() && certItems.size() < 2)
      throw EPelkException("cert must hold the certificate file and the private key file, and may add its password");
    if (!certItems.empty()) {
      call.certificateFile = certItems[0];
      call.privateKeyFile = certItems[1];
    }
    // A third item becomes the key password, and any items after it are ignored.
    if (certItems.size() > 2) call.keyPassword = SecretText(std::move(certItems[2]));

    // LockFreeWindow is passed so that the wait on the server can run without the interpreter
    // lock.
    server::LoginOutcome outcome = server::Login(call, LockFreeWindow);
    JsonDoc result = JsonDoc::NewObject();
    result.AddMember("user", Variant::Text(outcome.user));
    result.AddMember("client_certificate", Variant::Text(outcome.certificateFile));
    result.AddMember("client_private_key", Variant::Text(outcome.privateKeyFile));
    // The password key is present only when the outcome carries one, so callers must test for it.
    if (outcome.keyPassword)
      result.AddMember("client_private_key_password", Variant::Text(outcome.keyPassword->str()));
    // Always a dict: no rights known is an empty one, never None.
    if (outcome.acls) result.AddMember("user_acls", Variant::Document(std::move(*outcome.acls)));
    // A token and session cookies exclude each other: with a token, the dict has no
    // session_cookies key.
    if (outcome.token)
      result.AddMember("token", Variant::Text(outcome.token->str()));
    else
      result.AddMember("session_cookies", Variant::Document(JsonDoc::Parse(outcome.cookiesJson)));
    return py::DocVariantToPyObject(&result, true).release();
  });
}

// Returns True whenever server::Logout returns, and carries no other outcome.
PyObject* PelkServerLogoutFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", nullptr};
    const char* configFilename = nullptr;
    ParseArgs(args, kwargs, LogoutSignature::Format(), keywords, &configFilename);
    server::Logout(configFilename);
    return BoolResult(true);
  });
}

// The login that auth_context describes: the dict pelkserver_login returned, or an object with
// those attributes. Its files are read only when the request presents a client certificate.
server::KeptLogin KeptLoginOf(PyObject* authContext, bool useSslAuth) {
  py::PythonClassPtr context = py::PythonClass::Create(authContext, false);
  server::KeptLogin login;
  login.user = context->GetAttrAsString("user");
  // The certificate paths are read only for SSL authentication, so a context without them still
  // works when use_ssl_auth is False.
  if (useSslAuth) {
    login.certificateFile = py::PathArg(context->GetAttrAsString("client_certificate"));
    login.privateKeyFile = py::PathArg(context->GetAttrAsString("client_private_key"));
    // Only a present key sets keyPassword. Otherwise it keeps its default.
    if (context->HasKey("client_private_key_password"))
      login.keyPassword = SecretText(context->GetAttrAsString("client_private_key_password"));
  }
  // The token is read whether or not SSL authentication is used.
  login.token = SecretText(context->GetAttrAsString("token"));
  // A cookie a server set without a name is the key "" of its dict: read as the others are.
  py::PythonClassPtr held = context->GetAttr("session_cookies");
  // A dict goes through the converter that keeps the empty cookie name. Any other object goes
  // through the generic converter.
  Variant cookies = held->IsDict() ? py::DictToVariantKeepingEmptyNames(held->GetPyObject())
                                   : py::PyObjectToVariant(held->GetPyObject());
  // A value that does not convert to a document leaves login.cookies as it was.
  if (cookies.IsDocument()) login.cookies = std::move(cookies.Doc());
  return login;
}

PyObject* PelkServerRequestFunction(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::Guarded([&] {
    static const char* keywords[] = {"config_filename", "action",      "method",             "data",
                                     "auth_context",    "user",        "password",           "try_kerberos",
                                     "additional_headers", "use_ssl_auth", "token",           nullptr};
    // When method is omitted it stays empty text, and server::Request receives that empty text.
    const char *configFilename = nullptr, *action = nullptr, *method = "", *user = nullptr, *password = nullptr,
               *additionalHeaders = nullptr, *token = nullptr;
    // "z*" fills a buffer that may stay unset for None; Given() tells the two cases apart.
    py::BufferArg data;
    PyObject* authContext = nullptr;
    // useSslAuth starts at 1, so omitting use_ssl_auth means True.
    int tryKerberos = 0, useSslAuth = 1;
    ParseArgs(args, kwargs, RequestSignature::Format(), keywords, &configFilename, &action, &method, data.Out(),
              &authContext, &user, &password, &tryKerberos, &additionalHeaders, &useSslAuth, &token);
    server::RequestCall call;
    call.configFilename = configFilename;
    call.action = action;
    call.method = method;
    call.user = py::TextArg(user);
    call.password = py::SecretArg(password);
    call.tryKerberos = tryKerberos != 0;
    call.useSslAuth = useSslAuth != 0;
    call.extraHeaders = py::TextArg(additionalHeaders);
    // The extra header lines are checked before any contact with the server, so malformed headers
    // fail early.
    server::RequireHeaderLines(call.extraHeaders);
    if (token) call.token = py::SecretArg(token);
    if (authContext && authContext != Py_None) call.login = KeptLoginOf(authContext, call.useSslAuth);
    // The body is a view into the buffer argument. The buffer lives until the lambda ends, which
    // is after server::Request has used it.
    if (data.Given()) call.body = data.View();

    http::HttpResponse response = server::Request(call, LockFreeWindow);
    // A negative size means the response gave no length, and the content length is used instead:
    // with -1 and 120 bytes of content, "size" is 120.
    int64_t size = http::GetResponseContentSize(response);
    // A request that got no reply holds our error text, which follows the rule of every error text.
    return DictBuilder()
        .Add("content", response.clientError ? py::StrFromOwnText(response.content) : py::StrFromUtf8(response.content))
        .Int("http_status", response.status)
        .Text("headers", response.headers)
        .Int("size", size >= 0 ? size : static_cast<int64_t>(response.content.size()))
        .Done()
        .release();
  });
}

}  // namespace

// Each entry binds a Python name to its function, which accepts keywords, and uses the signature's
// doc text.
const py::MethodEntry kPelkserverLoginEntry =
    py::WithKeywords("pelkserver_login", PelkServerLoginFunction, LoginSignature::Doc());
const py::MethodEntry kPelkserverLogoutEntry =
    py::WithKeywords("pelkserver_logout", PelkServerLogoutFunction, LogoutSignature::Doc());
const py::MethodEntry kPelkserverRequestEntry =
    py::WithKeywords("pelkserver_request", PelkServerRequestFunction, RequestSignature::Doc());

}  // namespace rz::module
