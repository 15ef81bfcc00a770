// Logging into the management server by every method, the client key made on the spot for a
// certificate, and the forgetting of it all at logout.
#include "common/host_identity.h"
#include "common/paths.h"
#include "common/secret_text.h"
#include "common/text/ascii.h"
#include "common/text/text_numbers.h"
#include "common/text/utf8.h"
#include "common/values/json_writer.h"
#include "crypto/certificate_request.h"
#include "crypto/private_key.h"
#include "crypto/x509_certificate.h"
#include "http/html_to_text.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "server/default_client_files.h"
#include "server/login_methods.h"
#include "server/oidc_client.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

constexpr size_t kLoginErrorCharacters = 200;
constexpr const char* kLoginAction = "api/v3/login";
constexpr const char* kJsonType = "application/json";

std::string LoginErrorOf(const http::HttpResponse& response) {
  return std::string(Utf8FirstCharacters(http::HtmlToText(response.content), kLoginErrorCharacters));
}

// The login body: its members in the server's order, the password last and only ever in a text
// that is wiped with the call.
struct LoginBody {
  std::string user;
  std::string otpCode;
  bool getToken = false;
  std::string clientCsr;

  SecretText Json(const SecretText* password) const {
    SecretText out;
    std::string& json = out.mutable_str();
    AppendJsonMemberName(json.assign("{"), "user", true);
    AppendJsonString(json, user);
    if (!otpCode.empty()) {
      AppendJsonMemberName(json, "otp_code", false);
      AppendJsonString(json, otpCode);
    }
    AppendJsonMemberName(json, "get_token", false);
    json += getToken ? "true" : "false";
    if (!clientCsr.empty()) {
      AppendJsonMemberName(json, "client_csr", false);
      AppendJsonString(json, clientCsr);
    }
    if (password) {
      // Reserved up front so that no growth leaves a copy of the password behind.
      json.reserve(json.size() + password->size() * 6 + 16);
      AppendJsonMemberName(json, "password", false);
      AppendJsonString(json, password->str());
    }
    json += '}';
    return out;
  }
};

std::string ReplaceExtension(const std::string& path, std::string_view extension) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + std::string(extension);
  return path.substr(0, dot) + std::string(extension);
}

}  // namespace

bool PelkServer::SplitPasswordAndOtp(const SecretText& secret, SecretText& password, std::string& code) {
  std::string_view text = secret.str();
  password = SecretText(text);
  code.clear();
  if (text.size() <= 7) return false;
  if (text[text.size() - 8] != '{' || text.back() != '}') return false;
  code = text.substr(text.size() - 7, 6);
  password = SecretText(text.substr(0, text.size() - 8));
  return ParseInt64(code).has_value();
}

std::string PelkServer::BuildClientCSR(const std::string& user, PendingClientKey& key) {
  key.password = DefaultClientKeyPassword(GetDefaultClientFiles());
  crypto::ClientKeyRequest made = crypto::MakeClientKeyRequest(user, key.password);
  key.pem = std::move(made.privateKeyPem);
  return made.csrPem;
}

void PelkServer::StoreClientPair(const PendingClientKey& key, std::string_view certificatePem) {
  DefaultClientFiles files = GetDefaultClientFiles();
  SecretText password = DefaultClientKeyPassword(files);
  SecretText pem = key.pem;
  if (password.str() != key.password.str()) {
    // The server spelled the user otherwise than the key was made for: the key goes under the
    // password of the files it lands in.
    crypto::RSAPrivateKey made(std::string(key.pem.str()), crypto::ContentKind::PrivateKey, key.password);
    pem = SecretText(made.SaveToPem(password));
  }
  // Known before the files are there: a request that finds them finds their password too.
  GetSession()->SetPassword(files.certificate, password);
  WriteDefaultClientFiles(files, certificatePem, pem.str());
}

bool PelkServer::HasOwnClientCertificate() {
  std::string path = GetClientCertificatePath();
  if (path.empty()) return false;
  crypto::X509CertificatePtr certificate;
  try {
    certificate = crypto::X509Certificate::CreateFromFile(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!certificate || !certificate->GetX509()) return false;
  if (LowerAscii(certificate->GetSubjectCN()) != LowerAscii(GetUser()) || !certificate->IsValid()) return false;
  return path != DefaultClientCertificateFile() || GetSession()->HasPassword(path);
}

std::string PelkServer::UserAtHostKey() { return serverUrl_ ? GetUser() + "@" + serverUrl_->OriginHost() : std::string(); }

void PelkServer::KeepSessionPassword(const SecretText& password) {
  if (std::string key = UserAtHostKey(); !key.empty()) GetSession()->SetOriginPassword(key, serverUrl_->Origin(), password);
}

// One login as it runs: the body it posts, the secret it holds, the second server object its
// requests go through and the reply of the last of them.
struct PelkServer::LoginAttempt {
  uint8_t method = 0;  // resolved: never automatic
  http::PelkSessionPtr session;  // shared with the requester
  LoginBody body;
  SecretText secret;
  PelkServerPtr requester;
  std::optional<PendingClientKey> pendingKey;  // the key of the signing request sent, if one was
  http::HttpResponse response;

  void Post(const SecretText* withPassword, bool kerberos) {
    requester->HttpRequest(response, kLoginAction, {}, "POST", kerberos, false, kJsonType,
                           body.Json(withPassword).str());
  }
};

LoginResult PelkServer::Login(uint8_t method, std::string& errorMessage, bool getToken, const SecretText& password,
                              const std::string& otpCode, const std::string& certificatePath, JsonDoc* replyDoc) {
  errorMessage.clear();
  Log(LogLevel::Enter, "Login server:" + http::RedactUrl(pelkServerURL_) + " user:" + GetUser() + " ");
  // One login at a time, and a login never waits for another: also the thread that holds the
  // lock is turned away, which the lock alone would let in again.
  std::unique_lock<std::recursive_mutex> guard(loginLock_, std::try_to_lock);
  if (!guard.owns_lock() || loginRunning_) return LoginResult::AnotherLoginRunning;
  loginRunning_ = true;
  struct RunningFlag {
    bool& flag;
    ~RunningFlag() { flag = false; }
  } running{loginRunning_};

  login_.authMethod.clear();
  globalConfig_.Clear();
  LoginAttempt attempt;
  PrepareLogin(attempt, method, getToken, password, otpCode);
  switch (attempt.method) {
    case kLoginPassword:
      LoginByPassword(attempt);
      break;
    case kLoginKerberos:
    case kLoginKerberosPassword:
      LoginByKerberos(attempt);
      break;
    case kLoginOidc:
      if (!LoginByOidc(attempt, errorMessage)) return LoginResult::Refused;
      break;
    case kLoginToken:
      if (!LoginByToken(attempt, errorMessage)) return LoginResult::Refused;
      break;
    case kLoginCertificate:
      LoginByCertificate(attempt, certificatePath);
      break;
    default:
      return LoginResult::Refused;  // no such method: nothing is sent
  }
  return ApplyLoginReply(attempt, errorMessage, replyDoc) ? LoginResult::Accepted : LoginResult::Refused;
}

void PelkServer::PrepareLogin(LoginAttempt& attempt, uint8_t method, bool getToken, const SecretText& password,
                              const std::string& otpCode) {
  attempt.session = GetSession();
  LoginBody& body = attempt.body;
  body.user = GetUser();
  if (otpCode.empty() && !password.empty()) {
    SplitPasswordAndOtp(password, attempt.secret, body.otpCode);
  } else {
    attempt.secret = password;
    body.otpCode = otpCode;
  }
  body.getToken = getToken;

  attempt.requester = PelkServer::Create();
  attempt.requester->Assign(*this);
  PelkServer& requester = *attempt.requester;
  // Only a certificate configured or named for the login goes with it, not the default files.
  auto presentOnlyConfiguredCertificate = [&] {
    if (clientCertificatePath_.empty()) requester.SetClientCertificatePath({});
    if (clientPrivateKeyPath_.empty()) requester.SetClientPrivateKeyPath({});
    requester.SetDefaultClientFilesUsed(false);
  };

  // A user whose name no certificate can carry logs in without one.
  if (method != kLoginOidc && method != kLoginCertificate && !body.user.empty() && crypto::FitsCommonName(body.user) &&
      !HasOwnClientCertificate()) {
    body.clientCsr = BuildClientCSR(body.user, attempt.pendingKey.emplace());
    // The default files, whatever they hold, are not presented: they are about to be replaced, and
    // their key's password may be unknown here.
    presentOnlyConfiguredCertificate();
  }

  attempt.method = ResolveLoginMethod(method, body.user, !attempt.secret.empty(), GetUserAtDomain());

  // A login that brings a secret of its own (a password, a token, the access code it obtains, the
  // certificate it logs in with) is accepted or refused on that alone: nothing the session stores
  // for the user (another call's token, password or session cookie) goes with it, nor, unless it
  // logs in by certificate, the certificate an earlier login obtained; a server could take any of
  // them in place of what this login was given. A login given nothing takes what is stored.
  CallCredentials& own = requester.OwnCredentials();
  bool certificateLogin = attempt.method == kLoginCertificate;
  if (!attempt.secret.empty() || own.token || attempt.method == kLoginOidc || certificateLogin) {
    own.storeUsed = false;
    if (!certificateLogin) presentOnlyConfiguredCertificate();
  }
  // Its challenges are answered with its own password. A ticket login answers with the ticket, and
  // a token login's secret is its token.
  if (!attempt.secret.empty() && attempt.method != kLoginKerberos && attempt.method != kLoginToken) {
    own.user = body.user;
    own.password = attempt.secret;
  }
}

void PelkServer::LoginByPassword(LoginAttempt& attempt) { attempt.Post(&attempt.secret, false); }

void PelkServer::LoginByKerberos(LoginAttempt& attempt) {
  // The password, when one goes, answers this login's Negotiate challenge only: the login's own
  // requester carries it (PrepareLogin), never the session, where a login or request of the same
  // user beside it would answer with it, or from where this login would take another's.
  bool withPassword = attempt.method == kLoginKerberosPassword && !attempt.secret.empty();
  attempt.Post(withPassword ? &attempt.secret : nullptr, true);
}

bool PelkServer::LoginByOidc(LoginAttempt& attempt, std::string& errorMessage) {
  server::OpenIdConnectClient oidc;
  oidc.LoadFromFile(configFilename_, "openid");
  // The server's settings for the provider go over those of the file.
  http::HttpResponse& params = attempt.response;
  attempt.requester->HttpRequest(params, "api/v3/oauth2_params", {}, "GET", false, false, kJsonType);
  SuperObjectPtr reply = SuperObject::TryParse(params.content);
  if (!reply || !reply->IsObject() || !reply->B("success")) {
    errorMessage = LoginErrorOf(params);
    return false;
  }
  JsonDoc settings;
  if (JsonDoc::TryParse(SuperObject::JsonOf(reply->O("result")), settings)) oidc.LoadFromJson(settings);
  std::optional<std::string> code = oidc.GetAccessCode();
  if (!code || code->empty()) {
    errorMessage = "Unable to get OIDC access code from authorization server";
    return false;
  }
  attempt.body.user = "pelk_oidc_auth";
  SecretText accessCode(std::move(*code));
  attempt.Post(&accessCode, false);
  return true;
}

bool PelkServer::LoginByToken(LoginAttempt& attempt, std::string& errorMessage) {
  // The token is kept for the user's later requests, as a header: one that would break it is
  // refused before it is kept.
  if (!http::IsHeaderSafe(attempt.secret.str())) {
    errorMessage = "Invalid login token: line breaks and NUL characters are not allowed";
    return false;
  }
  if (!attempt.secret.empty()) attempt.requester->SetToken(attempt.secret.str());
  attempt.Post(nullptr, false);
  return true;
}

void PelkServer::LoginByCertificate(LoginAttempt& attempt, const std::string& certificatePath) {
  // Without a file named here, the configured certificate and key (copied with the settings) are used.
  if (!certificatePath.empty()) {
    attempt.requester->SetClientCertificatePath(certificatePath);
    attempt.requester->SetClientPrivateKeyPath(ReplaceExtension(certificatePath, ".pem"));
  }
  attempt.Post(nullptr, false);
}

bool PelkServer::ApplyLoginReply(LoginAttempt& attempt, std::string& errorMessage, JsonDoc* replyDoc) {
  const http::HttpResponse& response = attempt.response;
  SuperObjectPtr reply = SuperObject::TryParse(response.content);
  if (!reply || !reply->IsObject() || !reply->B("success")) {
    if (attempt.method != kLoginOidc) errorMessage = LoginErrorOf(response);
    return false;
  }
  // The token goes out as a bearer header with every later request of the user: one that would
  // break that header is refused before anything of this login is kept.
  SecretText token(reply->S("result.token"));
  if (!http::IsHeaderSafe(token.str())) {
    errorMessage = "Invalid result.token in the login reply: line breaks and NUL characters are not allowed";
    return false;
  }

  if (replyDoc) JsonDoc::TryParse(response.content, *replyDoc);
  loginMethod_ = attempt.method;
  recreateClient_ = true;
  login_.authMethod = reply->S("result.auth_result.auth_method");

  // The server may spell the user its own way; the session then starts again for that user, and
  // the pair is stored under that user's names.
  http::PelkSession& session = *attempt.session;
  session.SetSessionUser(reply->S("result.auth_result.user"));

  // This object's later requests send the token of its own login, whatever a login beside it
  // stores meanwhile; the session keeps it for later calls.
  if (!token.empty()) {
    session.SetPassword(GetTokenKey(GetUser()), token);
    ownCredentials_.token = token;
  } else if (attempt.method == kLoginToken && !attempt.secret.empty()) {
    ownCredentials_.token = attempt.secret;
  }
  session.WithCookies([&](http::PelkCookieManager& cookies) { cookies.ApplyReplyCookies(response); });
  // The requests that follow the login in its name (a temporary certificate) go with the session
  // it opened: its cookies are in the store now, and its token.
  CallCredentials& requesterOwn = attempt.requester->OwnCredentials();
  requesterOwn.storeUsed = true;
  if (!token.empty()) requesterOwn.token = token;

  SuperObjectPtr otp = reply->O("result.auth_result.auth_otp_validated");
  login_.authOtpValidated = otp && otp->AsBoolean();
  login_.roles.clear();
  if (SuperObjectPtr roles = reply->O("result.auth_result.roles"); roles && roles->IsArray())
    for (const SuperObjectPtr& role : roles->Items()) login_.roles.push_back(role ? role->AsString() : std::string());
  serverUUID_ = reply->S("result.server_uuid");
  SuperObjectPtr acls = reply->O("result.user_acls");
  if (acls && acls->DataType() == SuperType::String) acls = SuperObject::TryParse(acls->AsString());
  login_.userAcls = acls && acls->IsObject() ? acls : nullptr;

  StoreLoginCertificate(attempt, reply->S("result.client_certificate"));
  return true;
}

void PelkServer::StoreLoginCertificate(const LoginAttempt& attempt, const std::string& certificate) {
  try {
    // A login that asked for a new pair found the default files unusable: only a configured
    // certificate counts as one of its own.
    bool hasCertificate = attempt.pendingKey ? !clientCertificatePath_.empty() && FileExists(clientCertificatePath_)
                                             : !GetClientCertificatePath().empty();
    if (attempt.pendingKey && !certificate.empty()) {
      StoreClientPair(*attempt.pendingKey, certificate);
    } else if (!hasCertificate && crypto::FitsCommonName(GetUser())) {
      // No certificate of our own: a temporary one, for this process only.
      PendingClientKey key;
      std::string json = "{";
      AppendJsonMemberName(json, "client_csr", true);
      AppendJsonString(json, BuildClientCSR(GetUser(), key));
      json += '}';
      http::HttpResponse temporary;
      attempt.requester->HttpRequest(temporary, "api/v3/get_temp_client_cert", {}, "POST", false, false, kJsonType,
                                     json);
      SuperObjectPtr issued = SuperObject::TryParse(temporary.content);
      if (issued && issued->IsObject() && issued->B("success"))
        StoreClientPair(key, issued->S("result.client_certificate"));
    }
  } catch (const EPelkException& error) {
    // The login stands: only the certificate for later requests is missing.
    Log(LogLevel::Warning, std::string("Client certificate not stored: ") + error.what());
  }
}

void PelkServer::Logout() {
  if (!pelkServerURL_.empty() && !GetUser().empty()) {
    try {
      JsonGetSO("api/v3/logout", {}, "GET");
    } catch (const std::exception&) {
      // The server may have forgotten the session already: it is forgotten here in any case.
    }
  }
  ClearLoginData();
}

void PelkServer::ClearLoginData() {
  serverUUID_.clear();
  login_.userAcls.reset();
  login_.authMethod.clear();
  globalConfig_.Clear();
  http::PelkSessionPtr session = GetSession();
  if (std::string key = UserAtHostKey(); !key.empty()) session->RemovePassword(key);
  session->RemovePassword(GetTokenKey(session->GetSessionUser()));
  ownCredentials_.token.reset();
  if (serverUrl_)
    session->WithCookies([&](http::PelkCookieManager& cookies) { cookies.ClearUrlCookies(*serverUrl_); });
  DeleteDefaultClientFiles(GetDefaultClientFiles());
  recreateClient_ = true;
}

SecretText PelkServer::GetSessionPassword() {
  std::string key = UserAtHostKey();
  SecretText password;
  if (key.empty() || !GetSession()->GetOriginPassword(key, serverUrl_->Origin(), password))
    throw EPelkException("No password available yet");
  return password;
}

}  // namespace rz::server
