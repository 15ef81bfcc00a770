// The index update and the transfers of a repository: the HEAD probe, the download through
// ".part", the cross-process "update.lock", and the swap of the unpacked content.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/dates/dates.h"
#include "common/exception_message.h"
#include "common/files.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/random_text.h"
#include "common/temp_files.h"
#include "common/text/names.h"
#include "common/unique_fd.h"
#include "common/zip/zip_extract.h"
#include "download/pelk_wget.h"
#include "http/http_requests.h"
#include "http/http_url.h"
#include "packages/repo.h"
#include "peercache/peer_cache_process.h"

namespace rz::packages {
namespace {

constexpr double kSecond = 1.0 / 86400;
constexpr int kUpdateLockWaitMs = 1000;
// A partial download of the archive untouched for this long was left by an updater that died.
constexpr int kAbandonedPartSeconds = 120;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whole-second modification time; -1 when the file is missing.
int64_t MtimeSeconds(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A cross-process lock of the cache root: an exclusive flock on a file there. The holder
// deletes the file before closing it, so a waiter that locked the deleted file checks that the
// path still names what it locked, and tries again when it does not.
class CacheFileLock {
 public:
  bool Acquire(const std::string& path, int limitMs) {
    auto start = std::chrono::steady_clock::now();
    while (true) {
      UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (fd && flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        struct stat held {}, named {};
        if (fstat(fd.Get(), &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
          fd_ = std::move(fd);
          path_ = path;
          return true;
        }
        continue;  // locked a file its holder had just deleted
      }
      if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(limitMs)) return false;
      SleepMs(100 + static_cast<int>(RandomBelow(10)));
    }
  }
  ~CacheFileLock() {
    if (fd_) unlink(path_.c_str());
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

download::PelkWgetOptions WgetOptionsOf(PelkRepo& repo) {
  download::PelkWgetOptions options;
  options.httpProxy = repo.GetHttpProxy();
  options.serverCABundle = repo.GetServerCABundle();
  options.session = repo.GetSession();
  options.clientCertificatePath = repo.GetClientCertificatePath();
  options.clientPrivateKeyPath = repo.GetClientPrivateKeyPath();
  options.connectTimeOutMS = repo.GetDefaultTimeOutMS();
  options.floorBytesPerSecond = repo.GetDownloadFloorBytesPerSecond();
  options.onGetPrivateKeyPassword = repo.GetOnGetPrivateKeyPassword();
  options.onHttpAuthorize = repo.GetOnHttpAuthorize();
  return options;
}

bool IsAbsoluteUrl(const std::string& url) {
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url);
  return parsed && !parsed->scheme.empty();
}

}  // namespace

std::string PelkRepo::GetPackagesIndexURL() {
  return alternatePackagesIndexURL_.empty() ? MakeUrlPath({GetRepoURL(), "Packages"}) : alternatePackagesIndexURL_;
}

std::string PelkRepo::ResolveUrl(const std::string& url) {
  return IsAbsoluteUrl(url) ? url : MakeUrlPath({GetRepoURL(), url});
}

bool PelkRepo::FileIsNewerOrDifferentOnServer(const std::string& url, const std::string& localFileName) {
  LogTraceScope trace("FileIsNewerOrDifferentOnServer " + http::RedactUrl(url) + " " + localFileName);
  std::lock_guard guard(lock_);
  if (!IsRegularFile(localFileName)) return true;
  double local = GetFileDateTime(localFileName);
  std::string resolved = url == "Packages" ? GetPackagesIndexURL() : ResolveUrl(url);
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(resolved);
  if (!parsed || parsed->scheme.empty()) return true;
  if (parsed->scheme == "file") {
    std::string path = "/" + http::PercentDecode(parsed->address);
    return std::fabs(GetFileDateTime(path) - local) >= 2 * kSecond;
  }
  download::PelkWgetOptions options = WgetOptionsOf(*this);
  options.onProxyError = events_.onServerCallback;
  http::HttpResponse response;
  if (!download::PelkWget_Try(resolved, response, options)) return true;
  std::optional<int64_t> remote = http::HttpDateToUnixTime(response.HeaderValue("Last-Modified"));
  if (!remote || std::fabs(static_cast<double>(*remote) - DateTimeToUnixTime(local)) >= 2) return true;
  struct stat st {};
  stat(localFileName.c_str(), &st);
  return static_cast<int64_t>(st.st_size) != http::GetResponseContentSize(response);
}

bool PelkRepo::NeedUpdate() {
  LogTraceScope trace("NeedUpdate " + http::RedactUrl(GetRepoURL()));
  std::lock_guard guard(lock_);
  std::string zip = GetPackagesIndexFilename();
  if (!IsRegularFile(zip)) return true;
  bool need = FileIsNewerOrDifferentOnServer("Packages", zip);
  Log(LogLevel::Debug, http::RedactUrl(repoUrl_) + " needs update: " + (need ? "True" : "False"));
  return need;
}

bool PelkRepo::ContentIsStale() {
  std::string content = GetPackagesContentDir();
  if (!IsDirectory(content)) return true;
  // Any other date is another index, an older one too: the server may have rolled its index
  // back, or an archive downloaded without a Last-Modified took the time of its download.
  int64_t archive = MtimeSeconds(GetPackagesIndexFilename());
  return archive >= 0 && MtimeSeconds(MakePath({content, "Packages"})) != archive;
}

void PelkRepo::RemoveAbandonedDownloads() {
  std::string root = GetLocalRootPath();
  std::string zip = GetPackagesIndexFilename();
  std::string_view index = ExtractFileName(zip);
  const std::string earlier = std::string(index) + ".";
  DirectoryListing listing(root);
  while (const dirent* entry = listing.Next()) {
    std::string_view name = entry->d_name;
    // An archive on its way in, or its ".part"; "Packages.*.download" is what earlier versions left.
    std::string_view whole = name.ends_with(".part") ? name.substr(0, name.size() - 5) : name;
    bool partial = AsideFileLeaf(whole) == index ||
                   (name.size() > earlier.size() && name.starts_with(earlier) &&
                    (name.ends_with(".part") || name.ends_with(".download")));
    struct stat st {};
    if (partial && fstatat(listing.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        std::time(nullptr) - st.st_mtime > kAbandonedPartSeconds)
      unlinkat(listing.Fd(), entry->d_name, 0);
  }
}

void PelkRepo::DownloadIndex(const std::string& zip) {
  // Each updater downloads into a file aside of its own, put in place once whole: an updater
  // that gave up waiting for another one's download never writes into the same file.
  std::string own = AsideFileName(ExtractFileName(zip));
  std::string ownPath = MakePath({ExtractFileDir(zip), own});
  try {
    DownloadFile(GetPackagesIndexURL(), ownPath, "");
    // A link in the archive's place is replaced, as a rename replaces it.
    AtomicFileWriter(zip, ExistingLink::kReplace, AtomicFileWriter::WrittenAside{own}).Commit();
  } catch (...) {
    unlink(ownPath.c_str());
    throw;
  }
}

bool PelkRepo::UnpackIndex(std::string& errorMessage) {
  std::string root = GetLocalRootPath();
  std::string zip = GetPackagesIndexFilename();
  std::string content = GetPackagesContentDir();
  std::string staging = UniqueTemporaryDirectoryName(root);
  if (mkdir(staging.c_str(), 0700) != 0) throw EPelkException("Unable to create folder " + staging);
  try {
    // Refused before anything is written when it would not fit the bound of the reader or
    // the free space; the index unpacked before stays.
    ZipExtractOptions bounded;
    bounded.maxTotalSize = kMaxIndexBytes;
    try {
      ExtractZip(zip, staging, bounded);
    } catch (const EZipEntryError& error) {
      throw EPelkException(std::string(MessageOf(error)) + ": " + error.Detail());
    }
    std::string packages = MakePath({staging, "Packages"});
    // An archive without the index would replace a good index by an empty one.
    if (!IsRegularFile(packages)) throw EPelkException("zipped file Packages does not exists in " + zip);
    SetFileDateTime(packages, GetFileDateTime(zip));
  } catch (...) {
    // The next update fetches the archive again; nothing of this one is left behind.
    unlink(zip.c_str());
    RemoveTree(staging);
    throw;
  }
  // The old content is swapped out in one step, so that readers never find the folder missing.
  bool swapped = IsDirectory(content) ? renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, content.c_str(),
                                                  RENAME_EXCHANGE) == 0
                                      : rename(staging.c_str(), content.c_str()) == 0;
  RemoveTree(staging);  // the old content after a swap, the new one after a failure
  if (!swapped) {
    errorMessage = "Unable to rename cached index directory " + staging + " to " + content;
    return false;
  }
  ClearIndexCache();
  return true;
}

bool PelkRepo::UpdatePackageIndex(bool force, std::string& errorMessage) {
  LogTraceScope trace(std::string("UpdatePackageIndex ") + (force ? "True" : "False"));
  std::lock_guard guard(lock_);
  errorMessage.clear();
  std::string root = GetLocalRootPath();
  std::string url = GetRepoURL();
  if (url.empty()) {
    errorMessage = "No repo_url. Can't update";
    return false;
  }
  bool need = force;
  if (!need) {
    try {
      need = NeedUpdate();
    } catch (const std::exception& error) {
      errorMessage = "Unable to check Packages date on repo " + http::RedactUrl(url) + ": " + std::string(MessageOf(error));
      return false;
    }
  }
  std::error_code ignored;
  std::filesystem::create_directories(root, ignored);
  std::string zip = GetPackagesIndexFilename();
  try {
    if (need) {
      Log(LogLevel::Debug, "Get Packages index from Repo " + http::RedactUrl(GetPackagesIndexURL()) + " into " + zip);
      RemoveAbandonedDownloads();
      // Updaters of one cache root take turns to download, each into a file of its own. One
      // that waited for the lock finds what the holder fetched; one that waited too long
      // downloads alone, the holder's download being bounded by its deadline anyway.
      CacheFileLock downloadLock;
      if (downloadLock.Acquire(MakePath({root, "download.lock"}), downloadLockWaitMs_) && !force &&
          !FileIsNewerOrDifferentOnServer("Packages", zip))
        need = false;
      if (need) {
        try {
          DownloadIndex(zip);
        } catch (const EPelkException& error) {
          errorMessage = MessageOf(error);
          return false;
        }
      }
    }
    if (!ContentIsStale()) {
      errorMessage = "No need to update";
      return true;
    }
    CacheFileLock updateLock;
    bool locked = updateLock.Acquire(MakePath({root, "update.lock"}), kUpdateLockWaitMs);
    // Another updater may have just unpacked this same archive, with or without us waiting.
    if (!ContentIsStale()) {
      errorMessage = "No need to update";
      return true;
    }
    if (!locked) {
      errorMessage = "Unable to lock repo dir to unzip Packages when updating repository " + http::RedactUrl(url) +
                     " : Update in progress in another process or thread";
      return false;
    }
    return UnpackIndex(errorMessage);
  } catch (const std::exception& error) {
    Log(LogLevel::Error, std::string("Unable to UpdatePackageIndex: ") + error.what());
    errorMessage = MessageOf(error);
    return false;
  }
}

bool PelkRepo::Update(bool force, std::string* errorMessage) {
  LogTraceScope trace("Update " + http::RedactUrl(GetRepoURL()) + " force=" + (force ? "True" : "False"));
  std::lock_guard guard(lock_);
  std::string local;
  return UpdatePackageIndex(force, errorMessage ? *errorMessage : local);
}

std::string PelkRepo::DownloadFile(const std::string& url, const std::string& targetFileName, const std::string& md5) {
  std::lock_guard guard(lock_);
  std::string resolved = ResolveUrl(url);
  if (!IsAbsoluteUrl(resolved)) throw EPelkException("Unable to download file from " + http::RedactUrl(resolved) + ": bad URL");
  std::string local = targetFileName;
  if (local.empty()) {
    size_t slash = url.rfind('/');
    local = MakePath({GetLocalRootPath(), SanitizeFileName(slash == std::string::npos ? url : url.substr(slash + 1))});
  }
  std::string dir = std::filesystem::path(local).parent_path().string();
  std::error_code error;
  if (!dir.empty() && !std::filesystem::create_directories(dir, error) && error)
    throw EPelkException("EnsureDirectoryExists(" + dir + ") failed as " + error.message());
  download::PelkWgetOptions options = WgetOptionsOf(*this);
  options.hashHex = md5;
  options.peerCache = peercache::PeerCacheProcess();
  std::string written = local;
  if (!download::PelkWget(resolved, written, options))
    throw EPelkException("Unable to download file from " + http::RedactUrl(resolved) + " into " + local);
  return local;
}

std::string PelkRepo::DownloadHostPackage(const std::string& hostName, const std::string& targetFileName) {
  std::lock_guard guard(lock_);
  std::string url = MakeUrlPath({GetRepoURL() + "-host", hostName + ".pelk"});
  std::string local = targetFileName.empty() ? MakePath({GetLocalRootPath(), hostName + ".pelk"}) : targetFileName;
  std::string dir = std::filesystem::path(local).parent_path().string();
  std::error_code error;
  if (!dir.empty() && !std::filesystem::create_directories(dir, error) && error)
    throw EPelkException("EnsureDirectoryExists(" + dir + ") failed as " + error.message());
  std::string written = local;
  if (!download::PelkWget(url, written, WgetOptionsOf(*this)))
    throw EPelkException("Unable to download file from " + http::RedactUrl(url) + " into " + local);
  return local;
}

std::string PelkRepo::HttpGetBinary(const std::string& url) {
  std::lock_guard guard(lock_);
  // A text the address parser accepts is used as it is: without a scheme it names a host.
  std::string resolved = url;
  if (url.find("://") == std::string::npos)
    resolved = url.empty() || url.front() == '/' ? MakeUrlPath({GetRepoURL(), url}) : "http://" + url;
  http::HttpRequestOptions options;
  options.httpProxy = GetHttpProxy();
  options.serverCABundle = serverCABundle_;
  options.clientCertificatePath = clientCertificatePath_;
  options.clientPrivateKeyPath = clientPrivateKeyPath_;
  options.connectTimeOutMS = defaultTimeOutMS_;
  options.floorBytesPerSecond = downloadFloorBytesPerSecond_;
  options.replyLimit = kHttpGetBinaryLimit;
  http::HttpResponse response;
  http::SendHttpRequest(response, resolved, "GET", session_, options);
  return response.content;
}

double PelkRepo::GetRemoteFileDate(const std::string& url) {
  std::lock_guard guard(lock_);
  std::string resolved = ResolveUrl(url);
  if (!IsAbsoluteUrl(resolved)) return 0;
  http::HttpResponse response;
  if (!download::PelkWget_Try(resolved, response, WgetOptionsOf(*this))) return 0;
  std::optional<int64_t> date = http::HttpDateToUnixTime(response.HeaderValue("Last-Modified"));
  return date ? UnixTimeToDateTime(static_cast<double>(*date)) : 0;
}

}  // namespace rz::packages
