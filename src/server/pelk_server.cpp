// The server object's life: construction, the connection-context members, the session and its
// user, the token, the default client certificate files and the object's temporary folder.
#include "server/pelk_server.h"

#include "common/base_dir.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/digest.h"
#include "crypto/passwords.h"
#include "kerberos/gssapi_library.h"
#include "server/pelk_server_connection.h"

namespace rz::server {

// Built through make_shared, so the object is owned by a shared_ptr from the start, which the
// inherited shared_from_this needs in order to work.
PelkServerPtr PelkServer::Create(HttpClientLogHandler logEvent, std::string applicationName) {
  return std::make_shared<PelkServer>(std::move(logEvent), std::move(applicationName));
}

PelkServer::PelkServer(HttpClientLogHandler logEvent, std::string applicationName)
    : applicationName_(std::move(applicationName)), logEvent_(std::move(logEvent)) {
  SetDefaultTimeOutMS(kServerDefaultTimeOutMS);
  // Every key GetTokenKey builds embeds this digest, so it has to hold a value before the first
  // GetToken or SetToken; a stored token is found only under the digest it was saved with.
  tokenKeyDigest_ = crypto::Sha256Hex(serverKey_);  // no URL yet
  isConfigUpdated_ = false;
  // Copies of the process-wide defaults at creation, as a host application set them.
  if (auto handler = http::DefaultOnGetPrivateKeyPassword().Get()) events_.onGetPrivateKeyPassword = *handler;
  if (auto handler = http::DefaultOnBadPrivateKeyPassword().Get()) events_.onBadPrivateKeyPassword = *handler;
  // The GSSAPI library is looked for in the lib folder under the process base directory.
  kerberos::SetGssapiLibraryPath(MakePath({GetBaseDir(), "lib", "libgssapi_krb5.so"}));
}

PelkServer::~PelkServer() {
  client_.reset();
  // tempDir_ is non-empty only once GetTempDir has made the folder, so an object that never asked
  // for one removes nothing.
  if (!tempDir_.empty()) RemoveTree(tempDir_);
}

void PelkServer::Log(LogLevel level, std::string_view text) const {
  rz::Log(level, text);
  // Every line goes to the process log; the handler sees only Debug and Enter lines, and is
  // skipped when none was given.
  if (logEvent_ && (level == LogLevel::Debug || level == LogLevel::Enter)) logEvent_(text);
}

http::PelkSessionPtr PelkServer::GetSession() {
  // Made on first use, so this never returns null; GetUser reads session_ directly and answers an
  // empty user rather than creating a session.
  if (!session_) session_ = std::make_shared<http::PelkServerSession>();
  return session_;
}

void PelkServer::SetSession(http::PelkSessionPtr value) {
  // The same session again keeps the kept client; any other value, null included, marks the client
  // to be rebuilt.
  if (value == session_) return;
  session_ = std::move(value);
  recreateClient_ = true;
}

std::string PelkServer::GetUser() { return session_ ? session_->GetSessionUser() : std::string(); }

void PelkServer::SetUser(const std::string& user) {
  http::PelkSessionPtr session = GetSession();
  // The same user changes nothing, so the call's own credentials survive.
  if (user == session->GetSessionUser()) return;
  session->SetSessionUser(user);
  // What this object was given to authenticate with was the previous user's.
  ownCredentials_ = {};
  recreateClient_ = true;
}

std::string PelkServer::GetTokenKey(const std::string& user) const {
  return "token_" + tokenKeyDigest_ + "_" + user;
}

std::string PelkServer::GetToken() {
  // Precedence: the token this object was given, then the session store only when the call may use
  // it, and that needs both a session and a user; otherwise the result is empty.
  if (ownCredentials_.token) return ownCredentials_.token->str();
  if (!ownCredentials_.storeUsed) return {};
  std::string user = GetUser();
  SecretText token;
  if (session_ && !user.empty()) session_->GetPassword(GetTokenKey(user), token);
  return token.str();
}

void PelkServer::SetToken(const std::string& value) {
  std::string user = GetUser();
  // Without a session or user there is no key to store under, so even the object's own token is
  // left as it was.
  if (!session_ || user.empty()) return;
  // This object's own requests send it, whatever another call stores meanwhile; the session
  // keeps it for later calls.
  if (value.empty()) {
    // An empty value clears the token in both places, so neither this object nor later calls send
    // it.
    ownCredentials_.token.reset();
    session_->RemovePassword(GetTokenKey(user));
  } else {
    ownCredentials_.token = SecretText(std::string_view(value));
    session_->SetPassword(GetTokenKey(user), *ownCredentials_.token);
  }
}

namespace {

// Stores a changed setting and marks what a change means.
void ChangeSetting(std::string& field, const std::string& value, bool& configUpdated, bool* recreate) {
  // An equal value leaves every flag alone, so setting the same path twice does not force a new
  // client.
  if (field == value) return;
  field = value;
  configUpdated = true;
  // SetSPNDomain passes no flag here: a new domain marks the configuration updated but keeps the
  // open client.
  if (recreate) *recreate = true;
}

}  // namespace

void PelkServer::SetClientCertificatePath(const std::string& value) {
  ChangeSetting(clientCertificatePath_, value, isConfigUpdated_, &recreateClient_);
}

void PelkServer::SetClientPrivateKeyPath(const std::string& value) {
  ChangeSetting(clientPrivateKeyPath_, value, isConfigUpdated_, &recreateClient_);
}

void PelkServer::SetHttpProxy(const std::string& value) {
  ChangeSetting(httpProxy_, value, isConfigUpdated_, &recreateClient_);
}

void PelkServer::SetServerCABundle(const std::string& value) {
  ChangeSetting(serverCABundle_, value, isConfigUpdated_, &recreateClient_);
}

void PelkServer::SetSPNDomain(const std::string& value) { ChangeSetting(spnDomain_, value, isConfigUpdated_, nullptr); }

void PelkServer::SetDefaultTimeOutMS(int32_t value) {
  // An equal time-out leaves isConfigUpdated_ untouched; this is also what the constructor relies
  // on when it passes the default again.
  if (value == defaultTimeOutMS_) return;
  defaultTimeOutMS_ = value;
  isConfigUpdated_ = true;
}

DefaultClientFiles PelkServer::GetDefaultClientFiles() {
  // The files depend on the session user, so after SetUser the same call can name other files.
  return DefaultClientFilesFor(applicationName_, serverKey_, GetUser());
}

std::string PelkServer::DefaultClientCertificateFile() { return GetDefaultClientFiles().certificate; }
std::string PelkServer::DefaultClientPrivateKeyFile() { return GetDefaultClientFiles().key; }

void PelkServer::SetDefaultClientFilesUsed(bool used) {
  if (used == defaultClientFilesUsed_) return;
  defaultClientFilesUsed_ = used;
  recreateClient_ = true;
}

std::string PelkServer::GetClientCertificatePath() {
  return ExistingOrEmpty(clientCertificatePath_, [this] { return DefaultClientCertificateFile(); });
}

std::string PelkServer::GetClientPrivateKeyPath() {
  return ExistingOrEmpty(clientPrivateKeyPath_, [this] { return DefaultClientPrivateKeyFile(); });
}

std::string PelkServer::ExistingOrEmpty(const std::string& configured, const std::function<std::string()>& defaultFile) {
  // Example: no configured certificate and defaults in use gives the default file, but if that
  // file is not on disk the answer is empty.
  std::string path = !configured.empty() ? configured : defaultClientFilesUsed_ ? defaultFile() : std::string();
  return !path.empty() && FileExists(path) ? path : std::string();
}

std::string PelkServer::GetTempDir() {
  // Made once; later calls return the same folder until the destructor removes it.
  if (tempDir_.empty()) tempDir_ = GetUniqueTempName("", "", true, true);
  return tempDir_;
}

bool PelkServer::OnHashProgress(int percent) {
  // Without a running upload the hashing just goes on; a cancel is raised as EPelkUserCanceled,
  // and this code never answers true.
  if (!uploadProgress_) return false;
  uploadProgress_->Progress(percent, 100);
  if (uploadProgress_->GetCanceled()) throw EPelkUserCanceled();
  return false;
}

}  // namespace rz::server
