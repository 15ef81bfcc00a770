// The client of the management server: one object per server connection, with its settings, its
// login session, the one HTTP connection it keeps open and what it learnt from the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "common/progress.h"
#include "common/secret_text.h"
#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "common/values/variant.h"
#include "http/http_body.h"
#include "http/http_client.h"
#include "http/http_response.h"
#include "http/http_url.h"
#include "http/pelk_session.h"
#include "server/call_credentials.h"
#include "server/default_client_files.h"

namespace rz::crypto {
class PelkSigner;
class PelkSignatureChecker;
class PasswordValidator;
}  // namespace rz::crypto

namespace rz::packages {
class PelkPackage;
class PelkRepo;
using PelkPackagePtr = std::shared_ptr<PelkPackage>;
using PelkRepoPtr = std::shared_ptr<PelkRepo>;
}  // namespace rz::packages

namespace rz::server {

class PelkServer;
class ServerRequestThread;
struct ServerRequestParts;
using PelkServerPtr = std::shared_ptr<PelkServer>;

// The default time-out of a server connection, in milliseconds: every reset and comparison of
// the server's time-out uses it.
inline constexpr int32_t kServerDefaultTimeOutMS = 60000;
// The most of a reply body a server request keeps; a longer reply is a broken exchange (666).
inline constexpr size_t kServerReplyLimit = 256u * 1024 * 1024;
// Request bodies of this size and more travel gzip-compressed.
inline constexpr size_t kServerGzipBodyFrom = 1024;

// Told, at debug level, of what the server's HTTP client does (never secrets: see LogRequest).
using HttpClientLogHandler = std::function<void(std::string_view line)>;
// The access rights of the session user changed: (old rights, new rights).
using UserAclsChangedHandler = std::function<void(const SuperObjectPtr& oldAcls, const SuperObjectPtr& newAcls)>;
// Completion of a background request, called on the worker thread that ran it.
using ServerRequestCallback = std::function<void(const std::string& requestId, const http::HttpResponse& response)>;
// Asked by ProcessRemotePackageControl to edit the package; false stops the operation.
using RemotePackageEditHandler = std::function<bool(void* context, const packages::PelkPackagePtr& package, std::string& errorMessage)>;

// How a login ended. A login started while another runs on the same object is turned away at once:
// nothing is sent and no message is given, which only this result tells from a refused login.
enum class LoginResult : uint8_t { Accepted, Refused, AnotherLoginRunning };

// A client key made for a signing request, held in memory until the certificate for it comes:
// only then are both written, as one pair.
struct PendingClientKey {
  SecretText pem;       // PKCS#8, encrypted under password
  SecretText password;  // the default files' key password of the user it was made for
};

// The login state the server reported about the session user.
struct PelkServerLoginState {
  std::string authMethod;
  bool authOtpValidated = false;
  std::vector<std::string> roles;
  SuperObjectPtr userAcls;  // null until read
  std::unique_ptr<crypto::PasswordValidator> passwordValidator;
};

class PelkServer final : public http::PelkHttpContext, public std::enable_shared_from_this<PelkServer> {
 public:
  static PelkServerPtr Create(HttpClientLogHandler logEvent = {}, std::string applicationName = {});
  PelkServer(HttpClientLogHandler logEvent, std::string applicationName);
  ~PelkServer() override;
  PelkServer(const PelkServer&) = delete;
  PelkServer& operator=(const PelkServer&) = delete;

  // --- The connection context. ---
  std::string GetClientCertificatePath() override;
  std::string GetClientPrivateKeyPath() override;
  std::string GetHttpProxy() override { return httpProxy_; }
  std::string GetServerCABundle() override { return serverCABundle_; }
  http::PelkSessionPtr GetSession() override;
  int32_t GetDefaultTimeOutMS() override { return defaultTimeOutMS_; }
  std::string GetSPNDomain() override { return spnDomain_; }
  std::string GetURL() override { return pelkServerURL_; }
  std::string GetToken() override;
  void SetClientCertificatePath(const std::string& value) override;
  void SetClientPrivateKeyPath(const std::string& value) override;
  void SetHttpProxy(const std::string& value) override;
  void SetServerCABundle(const std::string& value) override;
  void SetSession(http::PelkSessionPtr value) override;
  void SetDefaultTimeOutMS(int32_t value) override;
  void SetSPNDomain(const std::string& value) override;
  void SetToken(const std::string& value) override;

  // --- Settings (pelk_server_settings.cpp). ---
  const std::string& GetConfigFilename() const { return configFilename_; }
  const std::string& GetConfigSection() const { return configSection_; }
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool value) { enabled_ = value; }
  uint8_t GetLoginMethod() const { return loginMethod_; }
  void SetLoginMethod(uint8_t value) { loginMethod_ = value; }
  const std::string& GetPelkServerURL() const { return pelkServerURL_; }
  // The server URL parsed; nothing when it does not parse.
  const std::optional<http::ParsedUrl>& GetParsedServerURL() const { return serverUrl_; }
  void SetPelkServerURL(const std::string& url);
  // The root URL: scheme "://" host [":" port when not the scheme's default] "/".
  const std::string& GetRootURL() const { return rootURL_; }
  // The path of the server URL after its host and port, without the leading "/".
  const std::string& GetURLPath() const { return urlPath_; }
  std::string GetName();
  std::string GetTokenKey(const std::string& user) const;
  const std::string& GetApplicationName() const { return applicationName_; }
  int32_t GetHttpKeepAliveMS() const { return httpKeepAliveMS_; }
  bool GetIsConfigUpdated() const { return isConfigUpdated_; }
  void SetIsConfigUpdated(bool value) { isConfigUpdated_ = value; }
  void LoadConfigFromIni(const std::string& configFilename, const std::string& section, bool reset);
  void SaveConfigToIni(const std::string& configFilename, const std::string& section);
  void LoadConfigFromJson(const JsonDoc& document, const std::string& path, bool reset);
  void Assign(PelkServer& other);
  // What this object's call was given to authenticate with: its challenges are answered with
  // these before the shared session's store is asked. Copied by Assign.
  CallCredentials& OwnCredentials() { return ownCredentials_; }
  // Keeps the user's password in the session for the user's later calls to this server's
  // origin (scheme, host and port) alone.
  void KeepSessionPassword(const SecretText& password);
  // The session user; SetUser with another user empties the session first.
  std::string GetUser();
  void SetUser(const std::string& user);
  // The default "tc-<md5>.crt" / ".pem" files of this process, user and server.
  DefaultClientFiles GetDefaultClientFiles();
  std::string DefaultClientCertificateFile();
  std::string DefaultClientPrivateKeyFile();
  // Whether an unset client certificate or key path falls back to the default files (the
  // certificate a login obtained); false: only configured files are presented.
  void SetDefaultClientFilesUsed(bool used);
  // A folder of this object, made on first use, removed with the object.
  std::string GetTempDir();
  // Hashing progress of uploads; true to stop (a cancelled notification raises instead).
  bool OnHashProgress(int percent);

  // --- Probes and JSON requests (pelk_server_json.cpp, pelk_server_ping.cpp). ---
  // The server's path, the action, then either one raw query text or URL-encoded pairs.
  std::string BuildActionURL(const std::string& action, const VariantArray& args) const;
  // "pelk-host/<uuid>.pelk", the uuid percent-encoded as one path segment.
  static std::string HostPackageAction(const std::string& uuid);
  SuperObjectPtr Ping(int32_t timeoutMS, bool withVersion);
  std::string GetServerUUID();
  bool IsServerAvailable();
  JsonDoc GetServerGlobalConfig();
  void HttpSendBody(http::HttpResponse& response, const std::string& action, const VariantArray& args,
                    std::string_view data, http::HttpBodySource* stream, const std::string& method,
                    const std::string& contentType);
  SuperObjectPtr JsonGetSO(const std::string& action, const VariantArray& args, const std::string& method = "GET");
  bool JsonGetDV(JsonDoc& doc, const std::string& action, const VariantArray& args, const std::string& method = "GET",
                 JsonDocOptions options = {}, bool kerberos = false, http::HttpResponse* response = nullptr);
  void JsonGetDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args,
                       const std::string& method = "GET", JsonDocOptions options = {},
                       http::HttpResponse* response = nullptr);
  std::string JsonGet(const std::string& action, const VariantArray& args, const std::string& method = "GET");
  SuperObjectPtr JsonPostSO(const std::string& action, const VariantArray& args, const SuperObjectPtr& data,
                            const std::string& method = "POST");
  bool JsonPostDV(JsonDoc& doc, const std::string& action, const VariantArray& args, const JsonDoc& data,
                  const std::string& method = "POST", JsonDocOptions options = {});
  void JsonPostDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args, const JsonDoc& data,
                        const std::string& method = "POST", JsonDocOptions options = {});
  std::string JsonPost(const std::string& action, const VariantArray& args, std::string_view data,
                       const std::string& method = "POST");
  SuperObjectPtr JsonDeleteSO(const std::string& action, const VariantArray& args);
  bool JsonDeleteDV(JsonDoc& doc, const std::string& action, const VariantArray& args, JsonDocOptions options = {});
  void JsonDeleteDVSimple(JsonDoc& doc, const std::string& action, const VariantArray& args,
                          JsonDocOptions options = {});
  std::string JsonDelete(const std::string& action, const VariantArray& args);
  SuperObjectPtr UploadFiles(const std::string& action, const VariantArray& args,
                             const std::vector<std::string>& fieldNames, const std::vector<std::string>& fileNames);
  bool SOApplyUpdates(const std::vector<SuperObjectPtr>& records);
  bool SOHasEdits(const std::vector<SuperObjectPtr>& records);

  // --- The request core (pelk_server_request.cpp). ---
  // One request on the kept connection; statuses as described in pelk_server_request.cpp.
  void HttpRequest(http::HttpResponse& response, const std::string& action, const VariantArray& args,
                   const std::string& method = "GET", bool kerberos = false, bool raiseOnError = false,
                   const std::string& dataType = {}, std::string_view data = {}, http::HttpBodySource* stream = nullptr,
                   const std::string& extraHeaders = {});
  // "Cookie: " lines of the session for the path, then the extra lines without their cookies.
  std::string BuildRequestHeaders(const std::string& path, const std::string& extraHeaders);
  // The session's "Cookie: " lines for the URL; none for a call that stands on its own secret.
  std::string SessionCookieLines(const std::string& url);
  std::recursive_mutex& RequestLock() { return requestLock_; }
  std::recursive_mutex& LoginLock() { return loginLock_; }

  // --- File download (pelk_server_wget.cpp). ---
  std::string Wget(const std::string& action, const VariantArray& args, const std::string& targetDir,
                   const std::string& expectedHash, const std::string& targetFilename);

  // --- Background request (pelk_server_background.cpp). ---
  std::shared_ptr<ServerRequestThread> HttpRequestAsync(const std::string& action, const VariantArray& args,
                                                        ServerRequestCallback callback, const std::string& method,
                                                        const std::string& data,
                                                        const std::shared_ptr<ServerRequestThread>& previous);

  // ====================================================================================
  // Logins, access rights, uploads and host actions: declared here, built in files of their own
  // (pelk_server_login*.cpp, pelk_server_acls.cpp, pelk_server_packages*.cpp,
  // pelk_server_host_actions.cpp).
  // ====================================================================================
  LoginResult Login(uint8_t method, std::string& errorMessage, bool getToken, const SecretText& password,
                    const std::string& otpCode, const std::string& certificatePath, JsonDoc* replyDoc);
  void Logout();
  std::string GetAuthMethod() const { return login_.authMethod; }
  bool GetAuthOtpValidated() const { return login_.authOtpValidated; }
  std::vector<std::string> GetRoles() const { return login_.roles; }
  SecretText GetSessionPassword();
  static bool SplitPasswordAndOtp(const SecretText& text, SecretText& password, std::string& code);
  // The signing request for a new key of `user`; the key stays in `key` until its certificate
  // comes, when StoreClientPair writes both.
  std::string BuildClientCSR(const std::string& user, PendingClientKey& key);
  // Writes the certificate issued for `key`, with the key, as the session user's default pair.
  void StoreClientPair(const PendingClientKey& key, std::string_view certificatePem);
  void ClearLoginData();

  crypto::PasswordValidator& GetPasswordValidator();
  void SetOnUserAclsChanged(UserAclsChangedHandler handler) { onUserAclsChanged_ = std::move(handler); }
  JsonDoc GetCurrentUserAclsDV();
  JsonDoc GetUserAclsDV(const std::string& userName);
  SuperObjectPtr GetUserAcls();
  bool ReloadUserAcls();
  bool HasAclRight(const std::string& value, const std::string& right);
  bool FilterByAclRight(const std::vector<std::string>& values, const std::vector<std::string>& rights);
  bool CanEditPackageSection(const std::string& section, const std::string& packageName);
  SuperObjectPtr TriggerHostAction(const SuperObjectPtr& hosts, const std::string& action, const SuperObjectPtr& args,
                                   const std::string& successMessage, const std::string& errorFormat,
                                   const std::shared_ptr<crypto::PelkSigner>& signer, std::string& message, bool force,
                                   bool notifyServer);

  std::string GetHostPackage(const std::string& uuid, bool hostPackage);
  bool UploadPackage(const std::string& fileName, std::string& errorMessage, std::string& uploadedFileName,
                     int reportDelay);
  bool CheckUploadPackagesResult(const std::vector<std::string>& fileNames, std::string& errorMessage);
  bool MergeStrippedPackage(const std::string& oldPackageUuid, const std::string& fileName,
                            std::string& errorMessage);
  bool DeletePackages(const SuperObjectPtr& packages, std::string& message);
  bool UploadFile(const std::string& fileName, std::string& resultText, std::string& errorMessage,
                  std::string* hash);
  bool ProcessRemotePackageControl(const std::string& packageUuid, const std::shared_ptr<crypto::PelkSigner>& signer,
                                   const std::shared_ptr<crypto::PelkSignatureChecker>& signatureChecker,
                                   RemotePackageEditHandler onEdit, void* context, packages::PelkPackagePtr& package,
                                   std::string& errorMessage, const std::string& setupPy,
                                   const std::string& updatePackagePy, bool checkOption);
  packages::PelkRepoPtr CreateRepo();
  JsonDoc GetRepoSettings();
  // The progress notification of the running upload, if any.
  std::shared_ptr<ProgressNotification>& UploadProgress() { return uploadProgress_; }

  // The kept HTTP client and the settings it was opened with (pelk_server_connection.h).
  struct Connection;

 private:
  // The configured certificate names the session user, is valid, and its key can be opened.
  bool HasOwnClientCertificate();
  // The session key of the user's password on this server: "<user>@<host>", the host in the one
  // spelling of its origin (ParsedUrl::OriginHost: small letters, an IPv6 literal in brackets);
  // "" without a URL.
  std::string UserAtHostKey();
  // The steps of Login (pelk_server_login.cpp): the body, the request object and the client key
  // request; one step per method, each posting the login or failing with its message; then what
  // an accepted reply tells is kept, and the certificate for later requests stored.
  struct LoginAttempt;
  void PrepareLogin(LoginAttempt& attempt, uint8_t method, bool getToken, const SecretText& password,
                    const std::string& otpCode);
  void LoginByPassword(LoginAttempt& attempt);
  void LoginByKerberos(LoginAttempt& attempt);
  bool LoginByOidc(LoginAttempt& attempt, std::string& errorMessage);
  bool LoginByToken(LoginAttempt& attempt, std::string& errorMessage);
  void LoginByCertificate(LoginAttempt& attempt, const std::string& certificatePath);
  bool ApplyLoginReply(LoginAttempt& attempt, std::string& errorMessage, JsonDoc* replyDoc);
  void StoreLoginCertificate(const LoginAttempt& attempt, const std::string& certificate);
  // The steps of Wget (pelk_server_wget.cpp): the Basic answer of its requests, and the body
  // fetched from where the probe (the HEAD request) ended into the download's part file.
  struct WgetDownload;
  http::AuthorizeHandler WgetAuthorize();
  void WgetBody(Connection& connection, const ServerRequestParts& probe, const http::HttpResponse& head,
                const WgetDownload& download, const std::shared_ptr<ProgressNotification>& progress);
  bool loginRunning_ = false;  // under loginLock_: the lock lets its own thread in again
  packages::PelkRepoPtr repo_;           // made by the first CreateRepo

  friend class ServerRequestThread;

  Connection& GetHttpClient(const std::string& action);
  // The steps of HttpRequest (pelk_server_request.cpp): the answer to the server's challenges,
  // one exchange on the kept connection with its failures turned into statuses (false when no
  // connection could be made), and a refused key password told to its handler.
  http::AuthorizeHandler RequestAuthorize(const Connection& connection, bool kerberos);
  bool ExchangeOnce(Connection& connection, const ServerRequestParts& parts, bool kerberos,
                    http::HttpResponse& response);
  void TellBadKeyPassword();
  // The callbacks the request core hands to its client (pelk_server_auth.cpp), and the user and
  // password a 401 is answered with: the call's own, else (when the call may use the store) the
  // one the session keeps for its user.
  bool PasswordToAnswerWith(std::string& user, SecretText& password);
  bool BasicAuthorize(http::HttpRequestState& request, const std::string& challenge);
  bool NegotiateAuthorize(http::HttpRequestState& request, const std::string& challenge, const std::string& spn);
  SecretText ClientKeyPassword(const std::string& certificatePath);
  // The configured file, else the default one when those are used; empty when the file is missing.
  std::string ExistingOrEmpty(const std::string& configured, const std::function<std::string()>& defaultFile);
  void ResetConnectionSettings();
  void Log(LogLevel level, std::string_view text) const;

  std::recursive_mutex requestLock_;
  bool requestBusy_ = false;
  std::recursive_mutex loginLock_;
  bool authorizeBusy_ = false;
  http::PelkSessionPtr session_;
  CallCredentials ownCredentials_;
  std::string configFilename_;
  std::string configSection_;
  std::string name_;
  std::string urlPath_;
  std::string rootURL_;
  std::string applicationName_;
  bool enabled_ = true;
  std::string spnDomain_;
  uint8_t loginMethod_ = 0;
  bool recreateClient_ = false;
  std::string clientCertificatePath_;
  std::string clientPrivateKeyPath_;
  bool defaultClientFilesUsed_ = true;
  std::string httpProxy_;
  bool isConfigUpdated_ = false;
  UserAclsChangedHandler onUserAclsChanged_;
  std::string serverUUID_;
  std::string pelkServerURL_;
  // The URL as SetPelkServerURL was given it (its trailing slashes kept, which pelkServerURL_
  // drops), parsed there: every use of the server's URL as a value reads it from here.
  std::optional<http::ParsedUrl> serverUrl_;
  std::string serverKey_;       // pelkServerURL_ in its one spelling (ParsedUrl::CanonicalText)
  std::string tokenKeyDigest_;  // the SHA-256 of serverKey_, in hex, that token keys hold
  std::string serverCABundle_ = "1";
  int32_t defaultTimeOutMS_ = kServerDefaultTimeOutMS;
  int32_t httpKeepAliveMS_ = kServerDefaultTimeOutMS;
  PelkServerLoginState login_;
  int64_t lastPingMs_ = 0;
  std::string tempDir_;
  std::unique_ptr<Connection> client_;
  JsonDoc globalConfig_;
  std::shared_ptr<ProgressNotification> uploadProgress_;
  HttpClientLogHandler logEvent_;
};

}  // namespace rz::server
