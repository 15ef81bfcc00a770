// The client of one package repository: its connection settings, their ini section, the local
// cache root and the parsed index with its signer filtering.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/progress.h"
#include "common/secret_text.h"
#include "common/values/json_doc.h"
#include "common/values/super_object.h"
#include "crypto/pelk_signer.h"
#include "crypto/x509_store.h"
#include "download/pelk_wget.h"
#include "http/pelk_session.h"
#include "packages/repo_request.h"

namespace rz::packages {

class SearchIndex;
class PelkPackage;
class PelkRepo;
using PelkRepoPtr = std::shared_ptr<PelkRepo>;
using PelkRepoDocPtr = std::shared_ptr<const JsonDoc>;

// May replace the address and the proxy on every read of the address; false keeps the configured ones.
using RepoUrlHandler = std::function<bool(PelkRepo& repo, std::string& repoUrl, std::string& httpProxy)>;
using SignersStoreHandler = std::function<crypto::X509StorePtr()>;
using SignatureCheckerHandler = std::function<std::shared_ptr<crypto::PelkSignatureChecker>()>;

// Whether two handlers run the same code: both empty, or callables of one type (one lambda
// expression, one function object class) and, for plain functions, the same function. What
// they are bound to (a lambda's captures) does not count.
template <class Result, class... Args>
bool SameHandlerCode(const std::function<Result(Args...)>& a, const std::function<Result(Args...)>& b) {
  if (!a || !b) return !a && !b;
  if (a.target_type() != b.target_type()) return false;
  using Function = Result (*)(Args...);
  const Function* first = a.template target<Function>();
  return !first || *first == *b.template target<Function>();
}

class PelkRepo final : public http::PelkHttpContext, public std::enable_shared_from_this<PelkRepo> {
 public:
  static constexpr int32_t kDefaultTimeOutMS = 4000;
  // The most the unpacked index may hold. A missing content file is an empty index; anything
  // else is read (and unpacked) within a bound no index comes near, so that a hostile or wrong
  // archive can exhaust neither memory nor the disk.
  static constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 30;

  static PelkRepoPtr Create(const std::string& repoUrl, bool includeUnknownSignersInIndex);
  PelkRepo(const std::string& repoUrl, bool includeUnknownSignersInIndex);
  ~PelkRepo() override;
  PelkRepo(const PelkRepo&) = delete;
  PelkRepo& operator=(const PelkRepo&) = delete;

  // The connection context.
  std::string GetClientCertificatePath() override { return clientCertificatePath_; }
  std::string GetClientPrivateKeyPath() override { return clientPrivateKeyPath_; }
  std::string GetHttpProxy() override { return httpProxy_; }
  std::string GetServerCABundle() override { return serverCABundle_; }
  http::PelkSessionPtr GetSession() override { return session_; }
  int32_t GetDefaultTimeOutMS() override { return defaultTimeOutMS_; }
  std::string GetSPNDomain() override { return spnDomain_; }
  std::string GetURL() override { return GetRepoURL(); }
  std::string GetToken() override;
  void SetClientCertificatePath(const std::string& value) override;
  void SetClientPrivateKeyPath(const std::string& value) override;
  void SetHttpProxy(const std::string& value) override;
  void SetServerCABundle(const std::string& value) override;
  void SetSession(http::PelkSessionPtr value) override { session_ = std::move(value); }
  void SetDefaultTimeOutMS(int32_t value) override;
  void SetSPNDomain(const std::string& value) override;
  void SetToken(const std::string& value) override;

  // Settings.
  const std::string& GetAlternateAuthToken() const { return alternateAuthToken_; }
  const std::string& GetAlternateImportEndpoint() const { return alternateImportEndpoint_; }
  const std::string& GetAlternateImportTemplate() const { return alternateImportTemplate_; }
  const std::string& GetAlternatePackagesIndexURL() const { return alternatePackagesIndexURL_; }
  const std::string& GetAlternateStatusEndpoint() const { return alternateStatusEndpoint_; }
  const std::string& GetClientToken() const { return clientToken_.str(); }
  bool GetIncludeUnknownSignersInIndex() const { return includeUnknownSignersInIndex_; }
  bool GetIsSettingsUpdated() const { return isSettingsUpdated_; }
  bool GetCheckControlSignature() const { return checkControlSignature_; }
  std::string GetLocalRootPath();
  std::string GetName();
  SecretText GetProxyPassword() const;
  SecretText GetClientPassword() const;
  const std::string& GetProxyUser() const { return proxyUser_; }
  const std::string& GetClientUser() const { return clientUser_; }
  const std::string& GetRawRepoURL() const { return repoUrl_; }
  // The address after OnGetRepoURL; every read also refreshes the effective proxy.
  std::string GetRepoURL();
  const std::string& GetSignersCABundlePath() const { return signersCABundlePath_; }
  const std::shared_ptr<ProgressNotifications>& GetProgress() const { return progress_; }
  // The protected forms, as the ini holds them.
  const std::string& ProtectedClientPassword() const { return clientPassword_; }
  const std::string& ProtectedProxyPassword() const { return proxyPassword_; }

  void SetAlternateAuthToken(const std::string& value) { SetAlternate(alternateAuthToken_, value); }
  void SetAlternateImportEndpoint(const std::string& value) { SetAlternate(alternateImportEndpoint_, value); }
  void SetAlternateImportTemplate(const std::string& value) { SetAlternate(alternateImportTemplate_, value); }
  void SetAlternatePackagesIndexURL(const std::string& value) { SetAlternate(alternatePackagesIndexURL_, value); }
  void SetAlternateStatusEndpoint(const std::string& value) { SetAlternate(alternateStatusEndpoint_, value); }
  void SetIncludeUnknownSignersInIndex(bool value);
  void SetCheckControlSignature(bool value);
  void SetIsSettingsUpdated(bool value);
  void SetLocalRootPath(const std::string& value) { SetFlagged(localRootPath_, value); }
  void SetName(const std::string& value) { SetFlagged(name_, value); }
  // The address handler is always replaced. The two signer handlers are replaced only by a
  // handler of other code (see SameHandlerCode): the same code bound to another object is
  // ignored, and a replaced store handler drops the store it gave.
  const RepoUrlHandler& GetOnGetRepoURL() const { return onGetRepoURL_; }
  const SignatureCheckerHandler& GetOnGetSignatureChecker() const { return onGetSignatureChecker_; }
  const SignersStoreHandler& GetOnGetSignersCAStore() const { return onGetSignersCAStore_; }
  void SetOnGetRepoURL(RepoUrlHandler handler) { onGetRepoURL_ = std::move(handler); }
  void SetOnGetSignatureChecker(SignatureCheckerHandler handler);
  void SetOnGetSignersCAStore(SignersStoreHandler handler);
  void SetProgress(std::shared_ptr<ProgressNotifications> value) { progress_ = std::move(value); }
  void SetProxyPassword(const std::string& value) { SetProtected(proxyPassword_, value); }
  void SetProxyUser(const std::string& value) { SetFlagged(proxyUser_, value); }
  void SetRepoURL(const std::string& value);
  void SetSignersCABundlePath(const std::string& value);
  void SetClientToken(const std::string& value);
  void SetClientPassword(const std::string& value) { SetProtected(clientPassword_, value); }
  void SetClientUser(const std::string& value) { SetFlagged(clientUser_, value); }

  void LoadConfigFromIni(const std::string& iniFileName, const std::string& section, bool reset);
  void SaveConfigToIni(const std::string& iniFileName, const std::string& section);
  // Name, address, certificate rule, client certificate and key, proxy, cache root and signers
  // folder as texts; credentials and tokens never appear.
  JsonDoc GetSettingsAsJson();
  // The session key of the token of `user` for this repository's server; empty for an unparsable address.
  std::string GetTokenKey(const std::string& user);

  // Cache files.
  std::string GetPackagesIndexFilename();
  std::string GetPackagesContentDir();
  std::string GetPackagesContentSslDir() { return GetPackagesContentDir() + "/ssl"; }
  std::string GetPackagesContentFilename() { return GetPackagesContentDir() + "/Packages"; }

  // Addresses and transfers, through the repository's connection settings.
  std::string GetPackagesIndexURL();
  // True when the server copy differs from the local file by 2 s or more or by size, or when
  // that cannot be established. "Packages" names the index.
  bool FileIsNewerOrDifferentOnServer(const std::string& url, const std::string& localFileName);
  bool NeedUpdate();
  // Brings the cached zip and its unpacked content up to date; true when the content is
  // current afterwards, with errorMessage saying why not (or "No need to update"). A failed
  // update keeps the content there was.
  bool UpdatePackageIndex(bool force, std::string& errorMessage);
  bool Update(bool force, std::string* errorMessage = nullptr);
  // Downloads url (absolute, or relative to the repository) into targetFileName (empty: the
  // URL's last segment, sanitised, in the cache root), checking md5 when given; returns the file.
  std::string DownloadFile(const std::string& url, const std::string& targetFileName, const std::string& md5);
  std::string DownloadHostPackage(const std::string& hostName, const std::string& targetFileName);
  // The body of one GET, whatever its status, held in memory: at most kHttpGetBinaryLimit bytes
  // (package files go through DownloadFile, into a file). The repository's floor rate gives it an
  // overall deadline as it does downloads.
  std::string HttpGetBinary(const std::string& url);
  static constexpr size_t kHttpGetBinaryLimit = size_t{64} << 20;
  // The server's Last-Modified of url as a UTC date-time; 0 when unknown.
  double GetRemoteFileDate(const std::string& url);
  // Deletes the package files of the cache root that the loaded index does not name.
  void PurgeObsoletePackageFiles();
  // Downloads the package of an index entry into the cache root; returns the local file.
  std::string DownloadPackage(const SuperObjectPtr& entry);
  std::string DownloadPackageDoc(const JsonDoc& entry);

  // The index. Each read loads it when it is not loaded; what is handed out stays valid after
  // the caches are cleared.
  SuperObjectPtr GetPackages();
  PelkRepoDocPtr GetPackagesDoc();
  void SetPackages(SuperObjectPtr value);
  // Copies a document that differs from the index in; null empties the index.
  void SetPackagesDoc(PelkRepoDocPtr value);
  // Both parse forms replace the loaded index only when they complete: a failed parse keeps
  // the index loaded before.
  void ReadAndParsePackagesIndex();
  void ReadAndParsePackagesIndexDoc();
  // The trusted signers; null when OnGetSignersCAStore supplies none (the index is then unfiltered).
  crypto::X509StorePtr GetSignersCAStore();
  std::shared_ptr<crypto::PelkSignatureChecker> GetSignatureChecker();
  void ClearIndexCache();

  // Lookups. Each builds its map on first use and keeps it until the caches are cleared.
  // Object entries are the index's own; document entries are handed out as copies.
  SuperObjectPtr FilterPackages(const PackageRequest& request);  // newest first
  // Oldest first; true when anything matched.
  bool GetFilteredPackagesDoc(const PackageRequest& request, JsonDoc& result);
  bool FilterPackagesDoc(JsonDoc& result, const PackageRequest& request) { return GetFilteredPackagesDoc(request, result); }
  SuperObjectPtr FindPackageEntryByUUID(const std::string& uuid);
  bool FindPackageEntryByUUIDDoc(const std::string& uuid, JsonDoc& entry);
  JsonDoc GetPackageEntryByUUIDDoc(const std::string& uuid);
  bool FindNewestVersion(const std::string& selectionKey, std::string& version);
  // The first match in descending order; `request` may be null (any entry of the name).
  SuperObjectPtr FindPackageEntry(const std::string& packageName, const PackageRequest* request);
  SuperObjectPtr FindPackageEntries(const std::string& packageName, const PackageRequest* request);
  bool FindPackageEntryDoc(const std::string& packageName, JsonDoc& entry, const PackageRequest* request);
  JsonDoc GetPackageEntryDoc(const std::string& packageName, const PackageRequest* request);
  std::shared_ptr<PelkPackage> GetPackage(const std::string& packageName, const PackageRequest* request);
  // Package name to its entries, newest first; names in ascending byte order.
  PelkRepoDocPtr GetPackagesByName();

  // Search by keywords (or a regular expression), sections, a request and dependencies,
  // optionally reduced to the newest or the older entries of each group, or marked with
  // the newest version of their group.
  struct SearchOptions {
    std::string keywords{};
    std::vector<std::string> sections{};
    const PackageRequest* request = nullptr;
    bool newestOnly = false, markNewest = false, olderOnly = false;
    std::vector<std::string> depends{};
    bool useRegex = false;
  };
  SuperObjectPtr Search(const SearchOptions& options);
  JsonDoc SearchDoc(const SearchOptions& options);

  std::recursive_mutex& Lock() { return lock_; }

  // Bounds of the repository's downloads, beyond the settings of the ini section. Every download
  // must end within the time-out plus what arrived at the floor rate. An index update waits this
  // long for another updater's download of the index before it downloads alone.
  int64_t GetDownloadFloorBytesPerSecond() const { return downloadFloorBytesPerSecond_; }
  void SetDownloadFloorBytesPerSecond(int64_t value) { downloadFloorBytesPerSecond_ = value; }
  int GetIndexDownloadWaitMs() const { return downloadLockWaitMs_; }
  void SetIndexDownloadWaitMs(int value) { downloadLockWaitMs_ = value; }

 private:
  std::string GetDefaultName() const;
  std::string ResolveUrl(const std::string& url);
  bool ContentIsStale();
  void RemoveAbandonedDownloads();
  void DownloadIndex(const std::string& zip);
  bool UnpackIndex(std::string& errorMessage);
  void UpdateBeforeLoading();
  // Takes a document no one else holds as the index, dropping the maps built over the old one.
  void AdoptPackagesDoc(PelkRepoDocPtr value);
  std::string DownloadEntry(const std::string& fileName, const std::string& section, const std::string& md5);
  void SetFlagged(std::string& field, const std::string& value);
  void SetAlternate(std::string& field, const std::string& value);
  void SetProtected(std::string& field, const std::string& value);
  SecretText TryUnprotect(const std::string& field) const;

  std::recursive_mutex lock_;

  std::string alternatePackagesIndexURL_, alternateImportEndpoint_, alternateStatusEndpoint_;
  std::string alternateAuthToken_, alternateImportTemplate_;
  bool includeUnknownSignersInIndex_ = false;
  bool checkControlSignature_ = false;
  SignatureCheckerHandler onGetSignatureChecker_;
  SignersStoreHandler onGetSignersCAStore_;
  std::shared_ptr<ProgressNotifications> progress_;
  std::string clientCertificatePath_, clientPrivateKeyPath_;
  SecretText clientToken_;
  std::string clientUser_, clientPassword_, proxyUser_, proxyPassword_;
  std::string configuredHttpProxy_, httpProxy_;
  bool isSettingsUpdated_ = false;
  std::string localRootPath_, name_, repoUrl_, signersCABundlePath_;
  crypto::X509StorePtr signersCAStore_;
  std::string spnDomain_;
  http::PelkSessionPtr session_;
  PelkRepoDocPtr packagesDoc_;
  SuperObjectPtr packages_;
  // Lookup maps over the index above.
  std::unique_ptr<std::unordered_map<std::string, SuperObjectPtr>> uuidIndex_;
  std::unique_ptr<std::unordered_map<std::string, size_t>> uuidDocIndex_;  // positions in uuidDocSource_
  PelkRepoDocPtr uuidDocSource_;
  std::unique_ptr<std::unordered_map<std::string, std::vector<SuperObjectPtr>>> nameIndex_;
  std::unique_ptr<SearchIndex> searchIndex_;  // built by the first search
  std::shared_ptr<JsonDoc> packagesByName_;
  std::unique_ptr<std::unordered_map<std::string, std::string>> newestVersions_;
  std::string serverCABundle_ = "1";
  int32_t defaultTimeOutMS_ = kDefaultTimeOutMS;
  RepoUrlHandler onGetRepoURL_;
  int64_t downloadFloorBytesPerSecond_ = download::kDownloadFloorBytesPerSecond;
  int downloadLockWaitMs_ = 30000;
};

}  // namespace rz::packages
