// The download routine: local file URLs, direct transfers into "<dest>.part" with resume and
// digest checks, the HEAD probe and the audit hook.
#include "crypto/pelk_wget.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/names.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "crypto/download_progress.h"
#include "crypto/download_writer.h"
#include "crypto/html_to_text.h"
#include "crypto/http_requests.h"
#include "crypto/local_files.h"
#include "crypto/pelk_wget_direct.h"

namespace rz {
namespace {

// A ".part" this large survives a failed attempt with a hash, for the next call to resume.
constexpr int64_t kKeepPartFrom = 32768;
// Bound on the error page appended to a failure's message.
constexpr size_t kErrorPageLimit = 4096;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  bool Close() {
    // Close clears fd_ before it closes, so a later call (such as the destructor after an explicit
    // Close) does nothing and returns true. It returns false only when close itself fails, which
    // DownloadOnce and CopyLocalFile treat as a failed write.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

// Hashes the file (or its prefix already downloaded) into `digest`.
bool HashFile(const std::string& path, Digest& digest) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    // A read interrupted by a signal is retried. A count of 0 is the end of the file and the only
    // way to return true.
    ssize_t count = read(fd.get(), buffer.get(), 1 << 20);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    digest.Update(buffer.get(), static_cast<size_t>(count));
  }
}

// The ".part" file the body streams into, hashed as it grows.
class PartFileSink final : public HttpBodySink {
 public:
  // writer_ gets the same descriptor and digest, so bytes are hashed as they are written.
  PartFileSink(int fd, Digest& digest, int64_t offset) : fd_(fd), digest_(digest), offset_(offset), writer_(fd, digest) {}
  void Start(int status) override {
    // Start sees the status before any body bytes. A 206, or a transfer that began at offset 0,
    // needs nothing.
    if (status == 206 || offset_ == 0) return;
    // The server ignored the range: the file starts again from its first byte.
    writer_.Drain();
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) throw EPelkException("Unable to restart the download");
    digest_.Reset();
    offset_ = 0;
  }
  void Write(const char* data, size_t size) override { writer_.Write(data, size); }
  // This must run before the descriptor is closed and before the digest is read, or the last bytes
  // miss both.
  void Finish() { writer_.Drain(); }
  int64_t Offset() const { return offset_; }

 private:
  int fd_;
  Digest& digest_;
  int64_t offset_;
  BackgroundFileWriter writer_;
};

std::string FileNameOf(const std::string& path) {
  // "dir/a.zip" gives "a.zip", a path without '/' is returned whole, and "dir/" gives "".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SafeFileName(const std::string& name) {
  // Any "..", even inside a name such as "a..b", is rejected, as are control bytes and DEL. Bytes
  // above 127 pass.
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 32 || c == 0x7F) return false;
  return true;
}

// Copies a local file URL's file over DestFile through a temporary file renamed into place, so
// that the destination is never truncated before the copy is complete.
bool CopyLocalFile(const std::string& url, std::string& destFile) {
  // Returns false when the URL names no local file, or the source cannot be opened or is not a
  // regular file. It raises for an empty or unsafe destination name and for a copy onto itself.
  if (destFile.empty()) throw EPelkException("PelkWget " + RedactUrl(url) + ": destination filename is empty");
  if (!SafeFileName(FileNameOf(destFile))) throw EPelkException("PelkWget: destination filename is not safe " + destFile);
  std::string source = http::LocalFileOfUrl(url).value_or("");
  if (source.empty()) return false;
  struct stat sourceInfo {}, destInfo {};
  // Names compared without case catch one spelling. When both exist, matching device and inode
  // also catch a hard link or another path to the same file.
  bool sameFile = strcasecmp(source.c_str(), destFile.c_str()) == 0;
  if (!sameFile && stat(source.c_str(), &sourceInfo) == 0 && stat(destFile.c_str(), &destInfo) == 0)
    sameFile = sourceInfo.st_dev == destInfo.st_dev && sourceInfo.st_ino == destInfo.st_ino;
  if (sameFile) throw EPelkException("PelkWget: Source and destination are the same " + source);
  FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // The fstat on the open descriptor refreshes sourceInfo, so the mode and times copied later
  // belong to the file actually read.
  if (in.get() < 0 || fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) return false;
  std::string dir = ExtractFileDir(destFile);
  // The temporary file sits in the destination's own directory, so the rename stays on one
  // filesystem. mkstemp replaces the XXXXXX and creates a new file.
  std::string temp = MakePath({dir.empty() ? "." : dir, "." + FileNameOf(destFile) + ".XXXXXX"});
  FileDescriptor out(mkstemp(temp.data()));
  if (out.get() < 0) return false;
  bool ok = true;
  try {
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    for (;;) {
      ssize_t count = read(in.get(), buffer.get(), 1 << 20);
      if (count < 0 && errno == EINTR) continue;
      // A read error, or an EPelkException from WriteAll, only marks the copy as failed. The
      // temporary file is then removed below.
      if (count < 0) throw EPelkException("read");
      if (count == 0) break;
      WriteAll(out.get(), buffer.get(), static_cast<size_t>(count));
    }
    // Permission bits and access and modification times follow the source. Failures of these two
    // calls are not checked.
    fchmod(out.get(), sourceInfo.st_mode & 0777);
    struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
    futimens(out.get(), times);
  } catch (const EPelkException&) {
    ok = false;
  }
  // Close always runs first, so the descriptor is closed even after a failed copy. The rename
  // happens only when the copy and the close both succeeded, and otherwise destFile is left
  // untouched.
  ok = out.Close() && ok && rename(temp.c_str(), destFile.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok && FileExists(destFile);
}

// Where the file goes: DestFile, or the URL's last path segment in DestFile's directory (the
// user's private temporary folder when DestFile is empty, never a shared folder).
std::string ResolveDestination(const ParsedUrl& url, const std::string& destFile) {
  std::string name = SanitizeFileName(PercentDecode(url.LastPathSegment()));
  // A URL whose last segment decodes to nothing, or to ".", still gets a file name.
  if (name.empty() || name == ".") name = "index";
  if (destFile.empty()) {
    std::string temp = GetUserTempDir();
    if (temp.empty()) throw EPelkException("PelkWget: no private temporary folder for " + name);
    return MakePath({temp, name});
  }
  // An existing directory receives the URL's name. Any other destFile is taken as the full file
  // path, and the URL's name is not used.
  if (DirectoryExists(destFile)) return MakePath({destFile, name});
  return destFile;
}

std::string BoundedErrorPage(const std::string& body) {
  // At most 16384 body bytes go to HtmlToText. The text is then cut to 4096 characters plus "...".
  std::string text = HtmlToText(body.substr(0, kErrorPageLimit * 4));
  if (text.size() > kErrorPageLimit) text = text.substr(0, kErrorPageLimit) + "...";
  return text;
}

// One attempt: the transfer into "<dest>.part", resumed from its size when `resume`.
struct Attempt {
  HttpResult result;
  // This stays true when there is no hash or the status is not 200 or 206, so only a real mismatch
  // fails the check.
  bool hashMatches = true;
  std::string actualHash;
  bool resumed = false;
};

// The transfer is taken by value, so the Range header added for one attempt never carries into the
// next round.
Attempt DownloadOnce(HttpTransfer transfer, const std::string& partPath, const EVP_MD* md, const std::string& hashHex,
                     bool resume, HttpResponse& response, const std::string& certificatePath) {
  // O_NOFOLLOW refuses a symbolic link at the ".part" path. The file is not truncated on open, so
  // earlier bytes can be kept for a resume.
  FileDescriptor fd(open(partPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw EPelkException("Unable to create " + partPath + ": " + std::strerror(errno));
  struct stat info {};
  fstat(fd.get(), &info);
  if (!S_ISREG(info.st_mode)) throw EPelkException(partPath + " is not a regular file");
  Digest digest(md);
  int64_t offset = 0;
  // A resume needs the request for it, a non-empty file, and a readable prefix to hash. Example: a
  // 40000-byte ".part" sends "Range: bytes=40000-", and writes are appended at the end. Otherwise
  // the file is emptied.
  if (resume && info.st_size > 0 && HashFile(partPath, digest)) {
    offset = info.st_size;
    transfer.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    lseek(fd.get(), 0, SEEK_END);
  } else if (ftruncate(fd.get(), 0) != 0) {
    throw EPelkException("Unable to truncate " + partPath);
  }
  PartFileSink sink(fd.get(), digest, offset);
  transfer.sink = &sink;
  transfer.resumeOffset = offset;
  Attempt attempt;
  attempt.resumed = offset > 0;
  attempt.result = PerformWithKeyEvents(transfer, response, certificatePath);
  sink.Finish();
  // A close error after Finish is reported as a failed write.
  if (!fd.Close()) throw EPelkException("Unable to write " + partPath);
  if (md && (response.status == 200 || response.status == 206)) {
    attempt.actualHash = digest.HexFinal();
    attempt.hashMatches = strcasecmp(attempt.actualHash.c_str(), hashHex.c_str()) == 0;
  }
  // This is cleared when the sink fell back to offset 0 because the server ignored the range.
  attempt.resumed = attempt.resumed && sink.Offset() > 0;
  return attempt;
}

HttpRequestOptions RequestOptions(const PelkWgetOptions& options) {
  // Only connection and authentication settings pass through here. DirectDownload applies the
  // hash, headers, token and bandwidth itself.
  HttpRequestOptions request;
  request.httpProxy = options.httpProxy;
  request.userAgent = options.userAgent;
  request.serverCABundle = options.serverCABundle;
  request.pinnedPublicKey = options.pinnedPublicKey;
  request.clientCertificatePath = options.clientCertificatePath;
  request.clientPrivateKeyPath = options.clientPrivateKeyPath;
  request.connectTimeOutMS = options.connectTimeOutMS;
  request.onGetPrivateKeyPassword = options.onGetPrivateKeyPassword;
  request.onHttpAuthorize = options.onHttpAuthorize;
  return request;
}

// Runs `perform`; when the proxy refused and a handler is set, lets the handler change the
// proxy and tries once more.
template <class Perform>
auto WithProxyRetry(HttpTransfer& transfer, const PelkWgetOptions& options, Perform&& perform) {
  try {
    return perform();
  } catch (const EHttpConnectionError& error) {
    // Only a proxy refusal with an onProxyError handler gets a second try. Every other error, and
    // any error from that second try, reaches the caller.
    if (!error.ProxyRefused() || !options.onProxyError) throw;
    std::string proxy = transfer.proxy;
    options.onProxyError(proxy);
    // The handler edits the proxy string in place. An empty result clears the proxy, and a
    // non-empty one first goes through ParseProxyUri, whose value the comma operator discards.
    transfer.proxy = proxy.empty() ? "" : (ParseProxyUri(proxy), proxy);
  }
  return perform();
}

bool DirectDownload(const std::string& url, const ParsedUrl& parsed, std::string& destFile,
                    const PelkWgetOptions& options, int64_t start, bool audit = true,
                    HttpProgressNotificationProxy* progress = nullptr) {
  const EVP_MD* md = nullptr;
  try {
    // A bad hash is shown on the progress notification before it is rethrown. No hash means a null
    // md, and with it no hash check and no resume.
    md = DigestForHash(options.hashHex);
  } catch (const EPelkException& error) {
    if (progress) progress->Failed(error.what());
    throw;
  }
  ParsedUrl ignored;
  // The URL parsed by PrepareTransfer is ignored; `parsed` from the caller is used throughout.
  HttpTransfer transfer = PrepareTransfer(url, ignored, RequestOptions(options));
  AddSessionCookies(transfer.headers, options.session, url);
  std::string language = GetAcceptLanguage();
  if (!language.empty()) transfer.headers.push_back("Accept-Language: " + language);
  AddHeaderLines(transfer.headers, options.extraHeaders);
  // A bearer token is sent only when the URL carries no user name.
  if (parsed.user.empty() && !options.bearerToken.empty())
    transfer.headers.push_back("Authorization: Bearer " + options.bearerToken);
  // The limit is in MiB per second: 2 becomes 2097152 bytes per second.
  transfer.maxBytesPerSecond = static_cast<int64_t>(options.limitBandwidthMB) * 1048576;
  transfer.wantFileTime = true;
  // This is the same 16384 bytes that BoundedErrorPage reads.
  transfer.errorBodyLimit = kErrorPageLimit * 4;
  const std::string shownUrl = RedactUrl(url);
  int64_t lastReported = -1;
  if (options.onPrintProgress)
    transfer.onProgress = [&](int64_t received, int64_t total, int64_t speed) {
      // A repeated byte count is not passed on. A handler that returns true aborts the transfer by
      // throwing EDownloadAborted.
      if (received == lastReported) return;
      lastReported = received;
      if (options.onPrintProgress(received, total, speed, shownUrl)) throw EDownloadAborted();
    };

  // The caller's destFile is overwritten with the resolved path.
  destFile = ResolveDestination(parsed, destFile);
  const std::string partPath = destFile + ".part";
  const bool resume = md != nullptr;
  HttpResponse response;
  int64_t received = 0;
  try {
    // An existing file that already has the hash ends the call with no transfer and an audit entry
    // of 0 bytes. A file that does not match is deleted first.
    if (md && FileExists(destFile)) {
      Digest existing(md);
      if (HashFile(destFile, existing) && strcasecmp(existing.HexFinal().c_str(), options.hashHex.c_str()) == 0) {
        if (auto hook = audit ? OnWgetAudit().Get() : nullptr) (*hook)("Default", parsed.host, shownUrl, 0, start, UnixNow());
        return true;
      }
      unlink(destFile.c_str());
    }
    Attempt attempt;
    // There are at most two rounds. Only round 0 may restart, and round 1 never resumes.
    for (int round = 0;; ++round) {
      attempt = WithProxyRetry(transfer, options, [&] {
        return DownloadOnce(transfer, partPath, md, options.hashHex, resume && round == 0, response,
                            options.clientCertificatePath);
      });
      // The audit count adds up the bytes of both rounds.
      received += attempt.result.received;
      // A range the server cannot serve, or a resumed file that fails its check: once more from
      // the first byte.
      bool restart = round == 0 && attempt.resumed && (response.status == 416 || !attempt.hashMatches);
      // A 416 also restarts the download when resuming was allowed but no bytes were kept.
      if (!restart && response.status == 416 && round == 0 && resume) restart = true;
      if (!restart) break;
      unlink(partPath.c_str());
    }
    // 204 counts as success along with 200 and 206.
    if (response.status != 200 && response.status != 204 && response.status != 206)
      throw EHTTPException("PelkWget: " + parsed.scheme + "://" + parsed.host + ":" + parsed.port +
                               parsed.RequestPath() + " returned status " + std::to_string(response.status),
                           response);
    if (!attempt.hashMatches) {
      // Once the hash has failed, the ".part" is useless for a later resume.
      unlink(partPath.c_str());  // known bad: nothing to resume from
      throw EPelkException("PelkWget: hash failure for " + shownUrl + ": expected " + options.hashHex + ", got " +
                           attempt.actualHash);
    }
    // The server's file time, when known, is set on the ".part" before the rename.
    if (attempt.result.fileTime >= 0) {
      struct timespec times[2] = {{attempt.result.fileTime, 0}, {attempt.result.fileTime, 0}};
      utimensat(AT_FDCWD, partPath.c_str(), times, 0);
    }
    // The rename is the last step, after the status and hash checks, so destFile never holds a
    // partial or mismatched file.
    if (rename(partPath.c_str(), destFile.c_str()) != 0)
      throw EPelkException("Unable to rename " + partPath + ": " + std::strerror(errno));
    if (auto hook = audit ? OnWgetAudit().Get() : nullptr)
      (*hook)("Default", parsed.host, shownUrl, received, start, UnixNow());
    bool result = FileExists(destFile);
    // Session cookies are applied on both success and failure.
    ApplySessionCookies(options.session, url, response);
    return result;
  } catch (const std::exception& error) {
    if (progress) progress->Failed(error.what());
    ApplySessionCookies(options.session, url, response);
    struct stat info {};
    // The ".part" stays only when a hash was given and the file is at least 32768 bytes long.
    // Example: a 10000-byte ".part" is deleted, while a 100000-byte one is kept, and the next call
    // rehashes it and resumes.
    if (!resume || (stat(partPath.c_str(), &info) == 0 && info.st_size < kKeepPartFrom)) unlink(partPath.c_str());
    std::string page = BoundedErrorPage(response.content);
    // With no error page, the original exception is rethrown with its own type. With one, the page
    // is appended to the message in a new EPelkException.
    if (page.empty()) throw;
    throw EPelkException(std::string(error.what()) + "\n" + page);
  }
}

}  // namespace

bool PelkWgetDirect(const std::string& url, std::string& destFile, const PelkWgetOptions& options, bool audit) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) throw EPelkException(RedactUrl(url) + " is not a valid URL");
  // This route has no progress notification, and the caller decides whether the audit hook runs.
  return DirectDownload(url, *parsed, destFile, options, UnixNow(), audit);
}

std::string ResolveDownloadDestination(const ParsedUrl& url, const std::string& destFile) {
  return ResolveDestination(url, destFile);
}

bool FileHasHash(const std::string& path, const std::string& hashHex) {
  Digest digest(DigestForHash(hashHex));
  // Returns false when the file cannot be read or its digest differs, compared without case.
  return HashFile(path, digest) && strcasecmp(digest.HexFinal().c_str(), hashHex.c_str()) == 0;
}

bool PelkWget(const std::string& url, std::string& destFile, const PelkWgetOptions& options) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) throw EPelkException(RedactUrl(url) + " is not a valid URL");
  // File URLs are copied with no progress notification and no audit.
  if (parsed->scheme == "file") return CopyLocalFile(url, destFile);
  int64_t start = UnixNow();
  // Both roads show their progress in one notification, which also carries the user's cancel.
  HttpProgressNotificationProxy progress(options.notifications ? options.notifications : &GlobalProgressNotifications(),
                                         "Downloading " + FileNameOf(RedactUrl(url)));
  PelkWgetOptions hooked = options;
  // The wrapper reports to the notification, then lets the caller's handler decide on an abort. It
  // returns true only when that handler exists and returns true. It holds references, so it is
  // valid only during this call.
  hooked.onPrintProgress = [&progress, &options](int64_t received, int64_t total, int64_t speed,
                                                 const std::string& text) {
    progress.Report(received, total, speed);
    return options.onPrintProgress && options.onPrintProgress(received, total, speed, text);
  };
  // The peer cache receives the caller's options along with the wrapped callback.
  if (options.peerCache) return PeerCacheWget(url, destFile, options, hooked.onPrintProgress, start);
  return DirectDownload(url, *parsed, destFile, hooked, start, true, &progress);
}

bool PelkWget_Try(const std::string& url, HttpResponse& response, const PelkWgetOptions& options) {
  if (LogFamily::Default().Enabled(LogLevel::Enter)) Log(LogLevel::Enter, "PelkWget_Try " + RedactUrl(url));
  response.Clear();
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) throw EPelkException(RedactUrl(url) + " is not a valid URL");
  // For a file URL, the result is status 200 with the file's size, or 404, and the call always
  // returns false.
  if (parsed->scheme == "file") {
    response.url = url;
    response.method = "HEAD";
    std::optional<std::string> path = http::LocalFileOfUrl(url);
    struct stat info {};
    if (path && stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      response.status = 200;
      response.contentLength = info.st_size;
    } else {
      response.status = 404;
    }
    return false;
  }
  ParsedUrl ignored;
  HttpRequestOptions request = RequestOptions(options);
  HttpTransfer transfer = PrepareTransfer(url, ignored, request);
  transfer.method = "HEAD";
  AddSessionCookies(transfer.headers, options.session, url);
  // Identity encoding asks for the announced length to be the file's own size.
  transfer.headers.push_back("Accept-Encoding: identity");  // the announced size is the file's
  std::string language = GetAcceptLanguage();
  if (!language.empty()) transfer.headers.push_back("Accept-Language: " + language);
  WithProxyRetry(transfer, options,
                 [&] { return PerformWithKeyEvents(transfer, response, options.clientCertificatePath); });
  response.url = url;
  ApplySessionCookies(options.session, url, response);
  // Any status except 4xx and a client-side connection error returns true, 5xx included.
  return !((response.status >= 400 && response.status <= 499) || response.status == kClientSideConnectionError);
}

}  // namespace rz
