// The download routine: local file URLs, direct transfers into "<dest>.part" with resume and
// digest checks, the HEAD probe and the audit hook.
#include "download/pelk_wget.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/ascii.h"
#include "common/text/names.h"
#include "common/text/utf8.h"
#include "common/unique_fd.h"
#include "download/download_progress.h"
#include "download/download_writer.h"
#include "download/pelk_wget_direct.h"
#include "http/html_to_text.h"
#include "http/http_requests.h"
#include "http/local_files.h"

namespace rz::download {
namespace {

// A ".part" this large survives a failed attempt with a hash, for the next call to resume.
constexpr int64_t kKeepPartFrom = 32768;
// Bound on the error page appended to a failure's message.
constexpr size_t kErrorPageLimit = 4096;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A download only ever creates or replaces a regular file. Anything else at the destination (a
// device, a FIFO, a socket, a folder) would be replaced by the rename or deleted on a hash
// failure, and reading one to compare its hash can block for ever. A symbolic link is refused
// too, whatever it points to: the rename would replace the link while the hash check read its
// target, and neither is clearly what the caller meant.
void RefuseNonRegularDestination(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw EDestinationFailure("PelkWget: unable to check the destination " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode))
    throw EDestinationFailure("PelkWget: the destination " + path + " is not a regular file");
}

// Runs a step that writes the destination: its failure is the destination's.
template <class Step>
void WritingTheDestination(Step&& step) {
  try {
    step();
  } catch (const EDestinationFailure&) {
    throw;
  } catch (const EPelkException& error) {
    throw EDestinationFailure(error.Message());
  }
}

bool SafeFileName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 32 || c == 0x7F) return false;
  return true;
}

// Copies a local file URL's file over DestFile through the one safe writer, so that the
// destination is never truncated before the copy is complete. A new destination takes the
// source's mode, one it replaces keeps its own.
bool CopyLocalFile(const http::ParsedUrl& url, std::string& destFile) {
  if (destFile.empty())
    throw EPelkException("PelkWget " + http::RedactUrl(url.text) + ": destination filename is empty");
  if (!SafeFileName(std::string(ExtractFileName(destFile))))
    throw EPelkException("PelkWget: destination filename is not safe " + destFile);
  RefuseNonRegularDestination(destFile);
  std::string source = http::LocalFileOfUrl(url).value_or("");
  if (source.empty()) return false;
  struct stat sourceInfo {}, destInfo {};
  bool sameFile = SameTextAscii(source, destFile);
  if (!sameFile && stat(source.c_str(), &sourceInfo) == 0 && stat(destFile.c_str(), &destInfo) == 0)
    sameFile = sourceInfo.st_dev == destInfo.st_dev && sourceInfo.st_ino == destInfo.st_ino;
  if (sameFile) throw EPelkException("PelkWget: Source and destination are the same " + source);
  // A FIFO or a device as the source is refused, not waited on; a missing file copies nothing.
  UniqueFd in = TryOpenRegularFile(source, kAnyFileSize);
  if (!in || fstat(in.Get(), &sourceInfo) != 0) return false;
  try {
    AtomicFileWriter writer(destFile, ExistingLink::kRefuse, sourceInfo.st_mode & 0777);
    writer.CopyFrom(in.Get(), source);
    struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
    futimens(writer.Fd(), times);
    writer.Commit();
  } catch (const EPelkException& error) {
    if (LogFamily::Default().Enabled(LogLevel::Debug)) Log(LogLevel::Debug, "PelkWget: " + std::string(error.what()));
    return false;
  }
  return FileExists(destFile);
}

// Where the file goes: DestFile, or the URL's last path segment in DestFile's directory (the
// user's private temporary folder when DestFile is empty, never a shared folder).
// Refuses a destination that is not a regular file.
std::string ResolveDestination(const http::ParsedUrl& url, const std::string& destFile) {
  std::string name = SanitizeFileName(http::PercentDecode(url.LastPathSegment()));
  if (name.empty() || name == ".") name = "index";
  std::string path;
  if (destFile.empty()) {
    std::string temp = GetUserTempDir();
    if (temp.empty()) throw EDestinationFailure("PelkWget: no private temporary folder for " + name);
    path = MakePath({temp, name});
  } else {
    path = DirectoryExists(destFile) ? MakePath({destFile, name}) : destFile;
  }
  RefuseNonRegularDestination(path);
  return path;
}

std::string BoundedErrorPage(const std::string& body) {
  std::string text = http::HtmlToText(Utf8Head(body, kErrorPageLimit * 4));
  if (text.size() > kErrorPageLimit) text = std::string(Utf8Head(text, kErrorPageLimit)) + "...";
  return text;
}

// The ".part" file the body streams into, hashed as it grows.
class PartFileSink final : public http::HttpBodySink {
 public:
  PartFileSink(int fd, crypto::Digest& digest, int64_t offset) : fd_(fd), digest_(digest), offset_(offset), writer_(fd, digest) {}
  void Start(int status) override {
    if (status == 206 || offset_ == 0) return;
    // The server ignored the range: the file starts again from its first byte.
    writer_.Drain();
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
      throw EDestinationFailure("Unable to restart the download");
    digest_.Reset();
    offset_ = 0;
  }
  void Write(const char* data, size_t size) override {
    WritingTheDestination([&] { writer_.Write(data, size); });
  }
  void Finish() {
    WritingTheDestination([&] { writer_.Drain(); });
  }
  int64_t Offset() const { return offset_; }

 private:
  int fd_;
  crypto::Digest& digest_;
  int64_t offset_;
  BackgroundFileWriter writer_;
};

}  // namespace

DownloadAttempt DownloadOnce(http::HttpClient& client, http::HttpTransfer transfer, const std::string& partPath,
                             const std::string& hashHex, bool resume, http::HttpResponse& response,
                             const std::string& certificatePath) {
  const EVP_MD* md = crypto::DigestForHash(hashHex);  // before the ".part" is touched: it raises for a bad hash
  crypto::Digest digest(md);
  // Non-blocking: a FIFO put in place of the ".part" must not hang the open.
  UniqueFd fd(open(partPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.Get() < 0) throw EDestinationFailure("Unable to create " + partPath + ": " + std::strerror(errno));
  struct stat info {};
  fstat(fd.Get(), &info);
  if (!S_ISREG(info.st_mode)) throw EDestinationFailure(partPath + " is not a regular file");
  int64_t offset = 0;
  if (resume && info.st_size > 0 && crypto::TryHashFileInto(partPath, digest)) {
    offset = info.st_size;
    transfer.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    lseek(fd.Get(), 0, SEEK_END);
  } else {
    digest.Reset();  // a resume hash that failed part-way has fed it the bytes it read
    if (ftruncate(fd.Get(), 0) != 0) throw EDestinationFailure("Unable to truncate " + partPath);
  }
  PartFileSink sink(fd.Get(), digest, offset);
  transfer.sink = &sink;
  transfer.resumeOffset = offset;
  DownloadAttempt attempt;
  attempt.resumed = offset > 0;
  attempt.result = http::PerformWithKeyEvents(client, transfer, response, certificatePath);
  sink.Finish();
  if (!fd.Close()) throw EDestinationFailure("Unable to write " + partPath);
  if (md && (response.status == 200 || response.status == 206)) {
    attempt.actualHash = digest.HexFinal();
    attempt.hashMatches = SameTextAscii(attempt.actualHash, hashHex);
  }
  attempt.resumed = attempt.resumed && sink.Offset() > 0;
  return attempt;
}

namespace {

using Attempt = DownloadAttempt;

http::HttpRequestOptions RequestOptions(const PelkWgetOptions& options) {
  http::HttpRequestOptions request;
  request.httpProxy = options.httpProxy;
  request.userAgent = options.userAgent;
  request.serverCABundle = options.serverCABundle;
  request.pinnedPublicKey = options.pinnedPublicKey;
  request.clientCertificatePath = options.clientCertificatePath;
  request.clientPrivateKeyPath = options.clientPrivateKeyPath;
  request.connectTimeOutMS = options.connectTimeOutMS;
  request.floorBytesPerSecond = options.floorBytesPerSecond;
  request.onGetPrivateKeyPassword = options.onGetPrivateKeyPassword;
  request.onHttpAuthorize = options.onHttpAuthorize;
  return request;
}

// Runs `perform`; when the proxy refused and a handler is set, lets the handler change the
// proxy and tries once more.
template <class Perform>
auto WithProxyRetry(http::HttpTransfer& transfer, const PelkWgetOptions& options, Perform&& perform) {
  try {
    return perform();
  } catch (const http::EHttpConnectionError& error) {
    if (!error.ProxyRefused() || !options.onProxyError) throw;
    std::string proxy = transfer.proxy;
    options.onProxyError(proxy);
    transfer.proxy = proxy.empty() ? "" : (http::ParseProxyUri(proxy), proxy);
  }
  return perform();
}

// The header lines every request of a download or a probe sends: cookies, then the language.
void AddCommonHeaders(http::HttpTransfer& transfer, const http::ParsedUrl& url, const http::PelkSessionPtr& session) {
  http::AddSessionCookies(transfer.headers, session, url);
  std::string language = http::GetAcceptLanguage();
  if (!language.empty()) transfer.headers.push_back("Accept-Language: " + language);
}

// What one download tracks across its steps.
struct Download {
  Download(const http::ParsedUrl& url, const PelkWgetOptions& options, const EVP_MD* md)
      : url(url), options(options), md(md), shownUrl(http::RedactUrl(url.text)) {}
  const http::ParsedUrl& url;
  const PelkWgetOptions& options;
  const EVP_MD* md;  // null: no hash, no resume
  std::string shownUrl;
  std::string destFile;
  std::string partPath;
  http::HttpClient client;  // one handle for every attempt: the connection is reused
  http::HttpResponse response;
  int64_t received = 0;
  // Inherited in a forked child (the progress hook may fork): the ".part" and the destination
  // are the parent's download, which goes on, and the child changes neither.
  ForkStamp madeIn;
};

// The transfer's progress hook: the caller's callback, which stops the download by returning
// true. The engine also calls it while the server is silent, so that a stop is heard then too.
void HookProgress(http::HttpTransfer& transfer, const PelkWgetOptions& options, const std::string& shownUrl) {
  if (!options.onPrintProgress) return;
  transfer.onProgress = [&options, shownUrl](int64_t received, int64_t total, int64_t speed) {
    if (options.onPrintProgress(received, total, speed, shownUrl)) throw EDownloadAborted();
  };
}

http::HttpTransfer DownloadTransfer(const Download& download) {
  const PelkWgetOptions& options = download.options;
  http::HttpTransfer transfer = http::PrepareTransfer(download.url, RequestOptions(options));
  AddCommonHeaders(transfer, download.url, options.session);
  http::AddHeaderLines(transfer.headers, options.extraHeaders);
  if (download.url.user.empty() && !options.bearerToken.empty())
    transfer.headers.push_back("Authorization: Bearer " + options.bearerToken);
  transfer.maxBytesPerSecond = static_cast<int64_t>(options.limitBandwidthMB) * 1048576;
  transfer.wantFileTime = true;
  transfer.errorBodyLimit = kErrorPageLimit * 4;
  HookProgress(transfer, options, download.shownUrl);
  return transfer;
}

// True when the destination already holds the expected file; one that does not is deleted.
bool AlreadyDownloaded(const Download& download) {
  if (!download.md || !FileExists(download.destFile)) return false;
  crypto::Digest existing(download.md);
  if (crypto::TryHashFileInto(download.destFile, existing) &&
      SameTextAscii(existing.HexFinal(), download.options.hashHex))
    return true;
  unlink(download.destFile.c_str());
  return false;
}

// The transfer into the ".part", resumed when a hash allows it. A range the server cannot
// serve, or a resumed file that fails its check, is fetched once more from the first byte.
Attempt TransferPart(Download& download, http::HttpTransfer& transfer) {
  const bool resume = download.md != nullptr;
  for (int round = 0;; ++round) {
    Attempt attempt = WithProxyRetry(transfer, download.options, [&] {
      return DownloadOnce(download.client, transfer, download.partPath, download.options.hashHex,
                          resume && round == 0, download.response, download.options.clientCertificatePath);
    });
    download.received += attempt.result.received;
    bool unservedRange = download.response.status == 416 && resume;
    bool restart = round == 0 && (unservedRange || (attempt.resumed && !attempt.hashMatches));
    if (!restart) return attempt;
    unlink(download.partPath.c_str());
  }
}

void RequireGoodReply(const Download& download, const Attempt& attempt) {
  const http::HttpResponse& response = download.response;
  const http::ParsedUrl& url = download.url;
  if (response.status != 200 && response.status != 204 && response.status != 206)
    throw http::EHTTPException("PelkWget: " + url.scheme + "://" + url.host + ":" + url.port + url.RequestPath() +
                             " returned status " + std::to_string(response.status),
                         response);
  if (!attempt.hashMatches) {
    unlink(download.partPath.c_str());  // known bad: nothing to resume from
    throw EPelkException("PelkWget: hash failure for " + download.shownUrl + ": expected " +
                         download.options.hashHex + ", got " + attempt.actualHash);
  }
}

// The ".part" takes the server's date and becomes the destination.
void PublishPart(const Download& download, const Attempt& attempt) {
  CommitPart(download.partPath, download.destFile, attempt.result.fileTime);
}

// After a failure: a ".part" worth resuming stays, the error carries the server's page.
[[noreturn]] void FailDownload(const Download& download, const std::exception& error) {
  if (download.madeIn.Inherited()) throw;
  struct stat info {};
  if (!download.md || (stat(download.partPath.c_str(), &info) == 0 && info.st_size < kKeepPartFrom))
    unlink(download.partPath.c_str());
  std::string page = BoundedErrorPage(download.response.content);
  if (page.empty()) throw;
  throw EPelkException(std::string(MessageOf(error)) + "\n" + page);
}

bool DirectDownload(const http::ParsedUrl& url, std::string& destFile, const PelkWgetOptions& options, int64_t start,
                    bool audit = true, HttpProgressNotificationProxy* progress = nullptr) {
  const EVP_MD* md = nullptr;
  try {
    md = crypto::DigestForHash(options.hashHex);
  } catch (const EPelkException& error) {
    if (progress) progress->Failed(std::string(MessageOf(error)));
    throw;
  }
  Download download(url, options, md);
  http::HttpTransfer transfer = DownloadTransfer(download);
  download.destFile = destFile = ResolveDestination(url, destFile);
  download.partPath = destFile + ".part";
  RefuseNonRegularDestination(download.partPath);
  auto tellAudit = [&](int64_t received) {
    if (auto hook = audit ? http::OnWgetAudit().Get() : nullptr)
      (*hook)("Default", url.host, download.shownUrl, received, start, UnixNow());
  };
  try {
    if (AlreadyDownloaded(download)) {
      tellAudit(0);
      return true;
    }
    Attempt attempt = TransferPart(download, transfer);
    RequireGoodReply(download, attempt);
    PublishPart(download, attempt);
    tellAudit(download.received);
    http::ApplySessionCookies(options.session, download.response);
    return FileExists(destFile);
  } catch (const std::exception& error) {
    if (progress) progress->Failed(std::string(MessageOf(error)));
    http::ApplySessionCookies(options.session, download.response);
    FailDownload(download, error);
  }
}

}  // namespace

bool PelkWgetDirect(const std::string& url, std::string& destFile, const PelkWgetOptions& options, bool audit) {
  return DirectDownload(http::ParseRequestUrl(url), destFile, options, UnixNow(), audit);
}

void CommitPart(const std::string& partPath, const std::string& destFile, int64_t fileTime) {
  WritingTheDestination([&] {
    AtomicFileWriter writer(destFile, ExistingLink::kRefuse,
                            AtomicFileWriter::WrittenAside{std::string(ExtractFileName(partPath))});
    if (fileTime >= 0) {
      struct timespec times[2] = {{fileTime, 0}, {fileTime, 0}};
      futimens(writer.Fd(), times);
    }
    writer.Commit();
  });
}

std::string ResolveDownloadDestination(const http::ParsedUrl& url, const std::string& destFile) {
  return ResolveDestination(url, destFile);
}

bool FileHasHash(const std::string& path, const std::string& hashHex) {
  crypto::Digest digest(crypto::DigestForHash(hashHex));
  return crypto::TryHashFileInto(path, digest) && SameTextAscii(digest.HexFinal(), hashHex);
}

bool DescriptorHasHash(int fd, const std::string& hashHex) {
  crypto::Digest digest(crypto::DigestForHash(hashHex));
  return lseek(fd, 0, SEEK_SET) == 0 && crypto::TryHashDescriptor(fd, digest) && SameTextAscii(digest.HexFinal(), hashHex);
}

bool PelkWget(const std::string& url, std::string& destFile, const PelkWgetOptions& options) {
  http::ParsedUrl parsed = http::ParseRequestUrl(url);
  if (parsed.scheme == "file") return CopyLocalFile(parsed, destFile);
  int64_t start = UnixNow();
  // Both roads show their progress in one notification, which also carries the user's cancel.
  HttpProgressNotificationProxy progress(options.notifications ? options.notifications : &GlobalProgressNotifications(),
                                         "Downloading " + std::string(ExtractFileName(http::RedactUrl(url))));
  PelkWgetOptions hooked = options;
  hooked.onPrintProgress = [&progress, &options](int64_t received, int64_t total, int64_t speed,
                                                 const std::string& text) {
    progress.Report(received, total, speed);
    return options.onPrintProgress && options.onPrintProgress(received, total, speed, text);
  };
  if (options.peerCache) return options.peerCache->Fetch(url, destFile, options, hooked.onPrintProgress, start);
  return DirectDownload(parsed, destFile, hooked, start, true, &progress);
}

bool PelkWget_Try(const std::string& url, http::HttpResponse& response, const PelkWgetOptions& options) {
  if (LogFamily::Default().Enabled(LogLevel::Enter)) Log(LogLevel::Enter, "PelkWget_Try " + http::RedactUrl(url));
  response.Clear();
  http::ParsedUrl parsed = http::ParseRequestUrl(url);
  if (parsed.scheme == "file") {
    response.url = url;
    response.method = "HEAD";
    std::optional<std::string> path = http::LocalFileOfUrl(parsed);
    struct stat info {};
    if (path && stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      response.status = 200;
      response.contentLength = info.st_size;
    } else {
      response.status = 404;
    }
    return false;
  }
  http::HttpTransfer transfer = http::PrepareTransfer(parsed, RequestOptions(options));
  transfer.method = "HEAD";
  AddCommonHeaders(transfer, parsed, options.session);
  transfer.headers.push_back("Accept-Encoding: identity");  // the announced size is the file's
  HookProgress(transfer, options, http::RedactUrl(url));
  http::HttpClient client;
  WithProxyRetry(transfer, options,
                 [&] { return http::PerformWithKeyEvents(client, transfer, response, options.clientCertificatePath); });
  response.url = url;
  http::ApplySessionCookies(options.session, response);
  return !((response.status >= 400 && response.status <= 499) || response.status == http::kClientSideConnectionError);
}

}  // namespace rz::download
