// Logging into the management server by every method, the client key made on the spot for a
// certificate, and the forgetting of it all at logout.
#include <cstdio>

#include "common/ascii.h"
#include "common/host_identity.h"
#include "common/json_writer.h"
#include "common/secret_text.h"
#include "common/temp_files.h"
#include "common/text_numbers.h"
#include "common/utf8.h"
#include "crypto/certificate_request.h"
#include "crypto/passwords.h"
#include "crypto/x509_certificate.h"
#include "http/html_to_text.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "server/default_client_files.h"
#include "server/login_methods.h"
#include "server/oidc_client.h"
#include "server/pelk_server.h"

namespace rz {
namespace {

constexpr size_t kLoginErrorCharacters = 200;
constexpr int kClientKeyPasswordLength = 24;
constexpr const char* kLoginAction = "api/v3/login";
constexpr const char* kJsonType = "application/json";

std::string LoginErrorOf(const HttpResponse& response) {
  return std::string(Utf8FirstCharacters(HtmlToText(response.content), kLoginErrorCharacters));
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

// Removes a session secret when the scope ends, whatever happens in between.
class SecretRemoval {
 public:
  SecretRemoval(PelkSession& session, std::string key) : session_(session), key_(std::move(key)) {}
  ~SecretRemoval() { session_.RemovePassword(key_); }
  SecretRemoval(const SecretRemoval&) = delete;
  SecretRemoval& operator=(const SecretRemoval&) = delete;

 private:
  PelkSession& session_;
  std::string key_;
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

std::string PelkServer::BuildClientCSR(const std::string& user) {
  DefaultClientFiles files{DefaultClientCertificateFile(), DefaultClientPrivateKeyFile()};
  DeleteDefaultClientFiles(files);
  SecretText keyPassword(GenerateRandomPassword(kClientKeyPasswordLength));
  ClientKeyRequest made = MakeClientKeyRequest(user, keyPassword);
  WriteDefaultClientFile(files.key, made.privateKeyPem.str());
  GetSession()->SetPassword(files.certificate, keyPassword);
  return made.csrPem;
}

bool PelkServer::HasOwnClientCertificate() {
  std::string path = GetClientCertificatePath();
  if (path.empty()) return false;
  X509CertificatePtr certificate;
  try {
    certificate = X509Certificate::CreateFromFile(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!certificate || !certificate->GetX509()) return false;
  if (LowerAscii(certificate->GetSubjectCN()) != LowerAscii(GetUser()) || !certificate->IsValid()) return false;
  return path != DefaultClientCertificateFile() || GetSession()->HasPassword(path);
}

std::string PelkServer::UserAtHostKey() {
  std::optional<ParsedUrl> url = ParseHttpUrl(pelkServerURL_);
  return url ? GetUser() + "@" + url->host : std::string();
}

LoginResult PelkServer::Login(uint8_t method, std::string& errorMessage, bool getToken, const SecretText& password,
                              const std::string& otpCode, const std::string& certificatePath, JsonDoc* replyDoc) {
  errorMessage.clear();
  Log(LogLevel::Enter, "Login server:" + RedactUrl(pelkServerURL_) + " user:" + GetUser() + " ");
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
  PelkSessionPtr session = GetSession();

  LoginBody body;
  body.user = GetUser();
  SecretText secret;
  if (otpCode.empty() && !password.empty()) {
    SplitPasswordAndOtp(password, secret, body.otpCode);
  } else {
    secret = password;
    body.otpCode = otpCode;
  }
  body.getToken = getToken;

  PelkServerPtr requester = PelkServer::Create();
  requester->Assign(*this);

  // A user whose name no certificate can carry logs in without one.
  bool csrSent = false;
  if (method != kLoginOidc && method != kLoginCertificate && !body.user.empty() && FitsCommonName(body.user) &&
      !HasOwnClientCertificate()) {
    body.clientCsr = BuildClientCSR(body.user);
    csrSent = true;
  }
  DefaultClientFiles csrFiles{DefaultClientCertificateFile(), DefaultClientPrivateKeyFile()};

  uint8_t resolved = ResolveLoginMethod(method, body.user, !secret.empty(), GetUserAtDomain());

  HttpResponse response;
  auto post = [&](const SecretText* withPassword, bool kerberos) {
    requester->HttpRequest(response, kLoginAction, {}, "POST", kerberos, false, kJsonType,
                           body.Json(withPassword).str());
  };
  switch (resolved) {
    case kLoginPassword:
      post(&secret, false);
      break;
    case kLoginKerberos:
    case kLoginKerberosPassword: {
      std::string key = UserAtHostKey();
      SecretRemoval removal(*session, key);
      bool withPassword = resolved == kLoginKerberosPassword && !secret.empty();
      if (withPassword) session->SetPassword(key, secret);
      post(withPassword ? &secret : nullptr, true);
      break;
    }
    case kLoginOidc: {
      server::OpenIdConnectClient oidc;
      oidc.LoadFromFile(configFilename_, "openid");
      HttpResponse params;
      requester->HttpRequest(params, "api/v3/oauth2_params", {}, "GET", false, false, kJsonType);
      response = params;
      SuperObjectPtr reply = SuperObject::TryParse(params.content);
      if (!reply || !reply->IsObject() || !reply->B("success")) {
        errorMessage = LoginErrorOf(params);
        return LoginResult::Refused;
      }
      JsonDoc settings;
      if (JsonDoc::TryParse(SuperObject::JsonOf(reply->O("result")), settings)) oidc.LoadFromJson(settings);
      std::optional<std::string> code = oidc.GetAccessCode();
      if (!code || code->empty()) {
        errorMessage = "Unable to get OIDC access code from authorization server";
        return LoginResult::Refused;
      }
      body.user = "pelk_oidc_auth";
      SecretText accessCode(std::move(*code));
      post(&accessCode, false);
      break;
    }
    case kLoginToken:
      // The token is kept for the user's later requests, as a header: one that would break it
      // is refused before it is kept.
      if (!IsHeaderSafe(secret.str())) {
        errorMessage = "Invalid login token: line breaks and NUL characters are not allowed";
        return LoginResult::Refused;
      }
      if (!secret.empty()) requester->SetToken(secret.str());
      post(nullptr, false);
      break;
    case kLoginCertificate:
      // Without a file named here, the configured certificate and key (copied above) are used.
      if (!certificatePath.empty()) {
        requester->SetClientCertificatePath(certificatePath);
        requester->SetClientPrivateKeyPath(ReplaceExtension(certificatePath, ".pem"));
      }
      post(nullptr, false);
      break;
    default:
      return LoginResult::Refused;
  }

  SuperObjectPtr reply = SuperObject::TryParse(response.content);
  if (!reply || !reply->IsObject() || !reply->B("success")) {
    if (resolved != kLoginOidc) errorMessage = LoginErrorOf(response);
    return LoginResult::Refused;
  }
  // The token goes out as a bearer header with every later request of the user: one that would
  // break that header is refused before anything of this login is kept.
  SecretText token(reply->S("result.token"));
  if (!IsHeaderSafe(token.str())) {
    errorMessage = "Invalid result.token in the login reply: line breaks and NUL characters are not allowed";
    return LoginResult::Refused;
  }

  if (replyDoc) JsonDoc::TryParse(response.content, *replyDoc);
  loginMethod_ = resolved;
  recreateClient_ = true;
  login_.authMethod = reply->S("result.auth_result.auth_method");

  // The server may spell the user its own way; the session then starts again for that user, and
  // the key made for the request above must follow it or the certificate it gets is unusable.
  SecretText keyPassword;
  if (csrSent) session->GetPassword(csrFiles.certificate, keyPassword);
  session->SetSessionUser(reply->S("result.auth_result.user"));
  DefaultClientFiles userFiles{DefaultClientCertificateFile(), DefaultClientPrivateKeyFile()};
  if (csrSent && userFiles.key != csrFiles.key) {
    DeleteDefaultClientFiles(userFiles);
    if (std::rename(csrFiles.key.c_str(), userFiles.key.c_str()) == 0) RegisterTempFile(userFiles.key);
  }
  if (csrSent && !keyPassword.empty()) session->SetPassword(userFiles.certificate, keyPassword);

  if (!token.empty()) session->SetPassword(GetTokenKey(GetUser()), token);
  session->WithCookies([&](PelkCookieManager& cookies) { cookies.ApplySetCookies(response.url, response.headers); });

  SuperObjectPtr otp = reply->O("result.auth_result.auth_otp_validated");
  login_.authOtpValidated = otp && otp->AsBoolean();
  login_.roles.clear();
  if (SuperObjectPtr roles = reply->O("result.auth_result.roles"); roles && roles->IsArray())
    for (const SuperObjectPtr& role : roles->Items()) login_.roles.push_back(role ? role->AsString() : std::string());
  serverUUID_ = reply->S("result.server_uuid");
  SuperObjectPtr acls = reply->O("result.user_acls");
  if (acls && acls->DataType() == SuperType::String) acls = SuperObject::TryParse(acls->AsString());
  login_.userAcls = acls && acls->IsObject() ? acls : nullptr;

  std::string certificate = reply->S("result.client_certificate");
  try {
    if (csrSent && !certificate.empty()) {
      WriteDefaultClientFile(userFiles.certificate, certificate);
    } else if (GetClientCertificatePath().empty() && FitsCommonName(GetUser())) {
      // No certificate of our own: a temporary one, for this process only.
      std::string json = "{";
      AppendJsonMemberName(json, "client_csr", true);
      AppendJsonString(json, BuildClientCSR(GetUser()));
      json += '}';
      HttpResponse temporary;
      requester->HttpRequest(temporary, "api/v3/get_temp_client_cert", {}, "POST", false, false, kJsonType, json);
      SuperObjectPtr issued = SuperObject::TryParse(temporary.content);
      if (issued && issued->IsObject() && issued->B("success"))
        WriteDefaultClientFile(DefaultClientCertificateFile(), issued->S("result.client_certificate"));
    }
  } catch (const EPelkException& error) {
    // The login stands: only the certificate for later requests is missing.
    Log(LogLevel::Warning, std::string("Client certificate not stored: ") + error.what());
  }
  return LoginResult::Accepted;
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
  PelkSessionPtr session = GetSession();
  if (std::string key = UserAtHostKey(); !key.empty()) session->RemovePassword(key);
  session->RemovePassword(GetTokenKey(session->GetSessionUser()));
  session->WithCookies([&](PelkCookieManager& cookies) { cookies.ClearUrlCookies(pelkServerURL_); });
  DeleteDefaultClientFiles({DefaultClientCertificateFile(), DefaultClientPrivateKeyFile()});
  recreateClient_ = true;
}

SecretText PelkServer::GetSessionPassword() {
  std::string key = UserAtHostKey();
  SecretText password;
  if (key.empty() || !GetSession()->GetPassword(key, password)) throw EPelkException("No password available yet");
  return password;
}

}  // namespace rz
