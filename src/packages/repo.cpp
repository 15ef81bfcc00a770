// The repository object: construction, the setter rules, the address, name, cache root and token.
#include "packages/repo.h"

#include "common/exceptions.h"
#include "common/host_identity.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/encoding.h"
#include "common/text/names.h"
#include "crypto/digest.h"
#include "crypto/user_data_protection.h"
#include "http/http_url.h"
#include "packages/repo_search_index.h"

namespace rz::packages {
namespace {

std::string WithoutTrailingSlashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// A default name may become a folder name: its folder part must stay below the cache folder.
bool IsSafeCacheName(const std::string& name) {
  // Only the folder part up to and including the last slash is checked. For "a/../b" the folder is
  // "a/../": the ".." there starts and ends a segment, so the name is refused. In "a..b/c" the
  // ".." sits inside a segment and passes.
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(name).substr(0, slash + 1);
  if (!dir.empty() && dir.front() == '/') return false;
  // Refuses any colon and the two-backslash prefix "\\" anywhere in the folder part.
  if (dir.find(':') != std::string_view::npos || dir.find("\\\\") != std::string_view::npos) return false;
  for (size_t at = dir.find(".."); at != std::string_view::npos; at = dir.find("..", at + 1)) {
    bool startsSegment = at == 0 || dir[at - 1] == '/' || dir[at - 1] == '\\';
    bool endsSegment = at + 2 == dir.size() || dir[at + 2] == '/' || dir[at + 2] == '\\';
    if (startsSegment && endsSegment) return false;
  }
  return true;
}

// The application secret of the per-user protection: bound to this account of this host.
std::string ProtectionSecret() { return crypto::Sha256Hex(GetUserAtDomain()); }

}  // namespace

// The repository derives from enable_shared_from_this, so it must be owned by a shared_ptr for
// shared_from_this to work.
PelkRepoPtr PelkRepo::Create(const std::string& repoUrl, bool includeUnknownSignersInIndex) {
  return std::make_shared<PelkRepo>(repoUrl, includeUnknownSignersInIndex);
}

PelkRepo::PelkRepo(const std::string& repoUrl, bool includeUnknownSignersInIndex)
    : includeUnknownSignersInIndex_(includeUnknownSignersInIndex) {
  SetRepoURL(repoUrl);
  // SetRepoURL raised the flag and cleared the caches. Resetting the field directly makes a fresh
  // repository count as unchanged, without calling ClearIndexCache again.
  isSettingsUpdated_ = false;
}

PelkRepo::~PelkRepo() {
  // The destructor must not throw, so a failed purge only leaves the files in place.
  try {
    PurgeObsoletePackageFiles();
  } catch (const std::exception&) {
    // A cache root that cannot be listed keeps its files.
  }
}

// Goes through SetIsSettingsUpdated, so the index cache is cleared only when the flag was down
// before.
void PelkRepo::SetFlagged(std::string& field, const std::string& value) {
  if (field == value) return;
  field = value;
  SetIsSettingsUpdated(true);
}

// Sets the flag without the setter: changing an alternate endpoint never clears the index cache.
void PelkRepo::SetAlternate(std::string& field, const std::string& value) {
  if (field == value) return;
  field = value;
  isSettingsUpdated_ = true;
}

void PelkRepo::SetIsSettingsUpdated(bool value) {
  if (isSettingsUpdated_ == value) return;
  isSettingsUpdated_ = value;
  // Clears only on the false-to-true change. While the flag stays up, later changes clear nothing
  // through it.
  if (value) ClearIndexCache();
}

void PelkRepo::SetClientCertificatePath(const std::string& value) { SetFlagged(clientCertificatePath_, value); }

void PelkRepo::SetClientPrivateKeyPath(const std::string& value) {
  if (clientPrivateKeyPath_ == value) return;
  SetFlagged(clientPrivateKeyPath_, value);
  // Clears explicitly because SetFlagged may not clear when the flag is already up.
  ClearIndexCache();
}

void PelkRepo::SetHttpProxy(const std::string& value) {
  if (httpProxy_ == value) return;
  httpProxy_ = value;
  // Keeps the configured proxy apart from the effective one, because every GetRepoURL overwrites
  // httpProxy_. A proxy change does not mark the settings updated.
  configuredHttpProxy_ = value;
}

void PelkRepo::SetServerCABundle(const std::string& value) { SetFlagged(serverCABundle_, value); }

void PelkRepo::SetDefaultTimeOutMS(int32_t value) {
  if (defaultTimeOutMS_ == value) return;
  defaultTimeOutMS_ = value;
  SetIsSettingsUpdated(true);
}

void PelkRepo::SetSPNDomain(const std::string& value) {
  // Unlike the other setters, this one has no equality check: every call clears the index cache,
  // and none marks the settings updated.
  spnDomain_ = value;
  ClearIndexCache();
}

void PelkRepo::SetIncludeUnknownSignersInIndex(bool value) {
  if (includeUnknownSignersInIndex_ == value) return;
  includeUnknownSignersInIndex_ = value;
  ClearIndexCache();
}

void PelkRepo::SetCheckControlSignature(bool value) {
  if (checkControlSignature_ == value) return;
  checkControlSignature_ = value;
  ClearIndexCache();
}

void PelkRepo::SetOnGetSignatureChecker(SignatureCheckerHandler handler) {
  // A handler of the same code with other captures is ignored, so the old one stays.
  if (!SameHandlerCode(onGetSignatureChecker_, handler)) onGetSignatureChecker_ = std::move(handler);
}

void PelkRepo::SetOnGetSignersCAStore(SignersStoreHandler handler) {
  if (SameHandlerCode(onGetSignersCAStore_, handler)) return;
  onGetSignersCAStore_ = std::move(handler);
  std::lock_guard guard(lock_);
  // Dropping the cached store under the lock means no reader keeps a store from the replaced
  // handler.
  signersCAStore_.reset();
}

void PelkRepo::SetRepoURL(const std::string& value) {
  repoUrl_ = WithoutTrailingSlashes(value);
  SetIsSettingsUpdated(true);
}

void PelkRepo::SetSignersCABundlePath(const std::string& value) {
  if (signersCABundlePath_ == value) return;
  // An empty path is allowed even with a store handler. The message shows the address only through
  // RedactUrl.
  if (onGetSignersCAStore_ && !value.empty())
    throw EPelkException("Programming error. TPelkrepo " + http::RedactUrl(GetRepoURL()) + ": Can not set SignersCABundlePath=" + value +
                         " as there is Callback to get SignerCA");
  SetFlagged(signersCABundlePath_, value);
  ClearIndexCache();
}

void PelkRepo::SetClientToken(const std::string& value) {
  if (clientToken_.str() == value) return;
  clientToken_ = SecretText(std::string_view(value));
  SetIsSettingsUpdated(true);
}

void PelkRepo::SetProtected(std::string& field, const std::string& value) {
  // An empty value stays empty. Any other value becomes Base64 text of data protected with a
  // secret bound to this account.
  std::string protectedForm =
      value.empty() ? std::string() : Base64Encode(crypto::ProtectUserData(value, ProtectionSecret()));
  // A new nonce makes every protected form differ: compare what they hold instead.
  if (field == protectedForm || (!field.empty() && !value.empty() && TryUnprotect(field).str() == value)) return;
  field = protectedForm;
  SetIsSettingsUpdated(true);
}

SecretText PelkRepo::TryUnprotect(const std::string& field) const {
  // An empty field, or one that is not valid Base64, gives an empty secret.
  if (field.empty()) return SecretText();
  std::optional<std::string> raw = Base64Decode(field);
  if (!raw) return SecretText();
  return crypto::TryUnprotectUserData(SecretText(std::move(*raw)).str(), ProtectionSecret());
}

SecretText PelkRepo::GetProxyPassword() const { return TryUnprotect(proxyPassword_); }
SecretText PelkRepo::GetClientPassword() const { return TryUnprotect(clientPassword_); }

std::string PelkRepo::GetRepoURL() {
  std::string url = repoUrl_, proxy = configuredHttpProxy_;
  // The handler works on copies. Only on true are its address and proxy used; otherwise the
  // effective proxy reverts to the configured one.
  if (onGetRepoURL_ && onGetRepoURL_(*this, url, proxy)) {
    httpProxy_ = proxy;
    return url;
  }
  httpProxy_ = configuredHttpProxy_;
  return repoUrl_;
}

std::string PelkRepo::GetDefaultName() const {
  if (repoUrl_.empty()) return "None";
  // A local repository ("file:///srv/pelk") has no host to name it by: it is named as the local host's.
  if (repoUrl_.rfind("file:///", 0) == 0) return UrlToFileName("file://localhost" + repoUrl_.substr(7));
  return UrlToFileName(repoUrl_);
}

std::string PelkRepo::GetName() {
  // The name is fixed at its first read: a later SetRepoURL does not rename it. An empty address
  // leaves the name empty.
  if (name_.empty() && !repoUrl_.empty()) name_ = GetDefaultName();
  return name_;
}

std::string PelkRepo::GetLocalRootPath() {
  // Computed once and kept, so a later change of address keeps the old cache root. An unsafe
  // default name throws instead of producing a path.
  if (localRootPath_.empty()) {
    std::string name = GetDefaultName();
    if (!IsSafeCacheName(name))
      throw EPelkException("Default Repo name " + name +
                           " is not safe enough to create a local cache root path with it");
    localRootPath_ = MakePath({GetUserConfigDir(), "cache", name});
  }
  return localRootPath_;
}

std::string PelkRepo::GetTokenKey(const std::string& user) {
  std::optional<http::ParsedUrl> url = http::ParseHttpUrl(GetRepoURL());
  if (!url) return std::string();
  // The address root in the one spelling of its origin (ParsedUrl::CanonicalText), port 0 taken
  // for the default: the repository's token is found whichever spelling of its URL asks.
  url->address.clear();
  // find_first_not_of gives npos for "", "0" and "000", so all three count as the default port.
  if (url->port.find_first_not_of('0') == std::string::npos) url->port.clear();
  std::string root = url->CanonicalText() + "/";
  // Example: user "ann" gives "token_<hex of the canonical root with slash>_ann".
  return "token_" + crypto::Sha256Hex(root) + "_" + user;
}

std::string PelkRepo::GetToken() {
  // A missing session, an empty session user or a failed lookup each give the empty token.
  if (!session_) return std::string();
  std::string user = session_->GetSessionUser();
  if (user.empty()) return std::string();
  SecretText token;
  return session_->GetPassword(GetTokenKey(user), token) ? token.str() : std::string();
}

void PelkRepo::SetToken(const std::string& value) {
  if (!session_) return;
  std::string user = session_->GetSessionUser();
  if (user.empty()) return;
  // An empty token removes the stored entry instead of storing empty text.
  if (value.empty())
    session_->RemovePassword(GetTokenKey(user));
  else
    session_->SetPassword(GetTokenKey(user), SecretText(std::string_view(value)));
}

std::string PelkRepo::GetPackagesIndexFilename() { return MakePath({GetLocalRootPath(), "Packages"}); }

std::string PelkRepo::GetPackagesContentDir() {
  std::string root = GetLocalRootPath();
  if (root.empty()) throw EPelkException("Repository root path empty");
  return MakePath({root, ".PackagesContent"});
}

}  // namespace rz::packages
