// Download of a file the server serves, over the server's own connection: a HEAD probe for the
// name and the final address, then the body into "<file>.part" (resumed by a range request when
// an expected hash allows it) or else into a file aside, put in place once complete.
#include <unistd.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/text/ascii.h"
#include "download/download_writer.h"
#include "download/pelk_wget_direct.h"
#include "http/http_redirect.h"
#include "http/http_requests.h"
#include "http/http_url.h"
#include "server/pelk_server.h"
#include "server/pelk_server_connection.h"

namespace rz::server {
namespace {

// A name the server may give: relative, no drive or share, no parent folder.
bool IsSafeRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find(':') != std::string::npos || name.find("\\\\") != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The name in `file; filename="<name>"` (prefix compared without case); "" when absent.
std::string DispositionName(const std::string& value) {
  static constexpr std::string_view kPrefix = "FILE; FILENAME=\"";
  if (!StartsWithTextAscii(value, kPrefix)) return {};
  size_t end = value.find('"', kPrefix.size());
  return value.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
}

std::string LastSegment(const std::string& path) {
  std::string withoutQuery = path.substr(0, path.find('?'));
  size_t slash = withoutQuery.rfind('/');
  return slash == std::string::npos ? std::string() : withoutQuery.substr(slash + 1);
}

// The name of the file: the caller's, else the one the server's disposition gives, else the last
// segment of the path. A name from the server must stay inside the target folder.
std::string DownloadName(const std::string& targetFilename, const http::HttpResponse& head, const std::string& path) {
  std::string name = targetFilename;
  if (name.empty()) {
    name = DispositionName(head.HeaderValue("Content-Disposition"));
    if (name.empty()) name = LastSegment(path);
    if (!name.empty() && !IsSafeRelativeName(name))
      throw EPelkException("Unsafe target filename in request header for pelkserver.wget");
  }
  if (name.empty()) throw EPelkException("No target filename for pelkserver.wget");
  return name;
}

}  // namespace

// One download of Wget: the hash it must have and the files it goes through.
struct PelkServer::WgetDownload {
  const EVP_MD* md = nullptr;  // of the expected hash; null: no hash, and nothing to resume
  std::string expectedHash;
  std::string name;
  std::string target;
  // The body as it arrives, beside the target: "<target>.part" when a hash allows resuming it,
  // else a file aside of a fresh name, which no other download takes for its own.
  std::string part;
};

std::string PelkServer::Wget(const std::string& action, const VariantArray& args, const std::string& targetDir,
                             const std::string& expectedHash, const std::string& targetFilename) {
  std::string path = BuildActionURL(action, args);
  std::lock_guard<std::recursive_mutex> guard(requestLock_);
  Connection& connection = GetHttpClient(action);
  WgetDownload download;
  download.md = crypto::DigestForHash(expectedHash);
  download.expectedHash = expectedHash;
  std::string headers = BuildRequestHeaders(path, "");
  std::string language = http::GetAcceptLanguage();
  if (!language.empty()) headers += (headers.empty() ? "" : "\r\n") + ("Accept-Language: " + language);

  std::shared_ptr<ProgressNotification> progress =
      GlobalProgressNotifications().NewNotification("Downloading " + path.substr(path.rfind('/') + 1), "");
  struct FinishAtEnd {
    std::shared_ptr<ProgressNotification>& notification;
    ~FinishAtEnd() {
      if (notification) notification->Finish();
    }
  } finish{progress};
  if (progress) progress->ProgressMessage("Trying to get target filename and size", -1, -1);

  ServerRequestParts probe;
  probe.method = "HEAD";
  probe.url = MakeUrlPath({rootURL_, path});
  probe.headers = headers;
  http::HttpResponse head;
  SendOnConnection(connection, probe, httpKeepAliveMS_, GetToken(), WgetAuthorize(), head);
  if (head.status > 399)
    throw EPelkException("Unable to get target filename and size for URL " + action + ": http status " +
                         std::to_string(head.status) + ".");

  download.name = DownloadName(targetFilename, head, path);
  std::string folder = targetDir.empty() ? GetUserTempDir() : targetDir;
  download.target = MakePath({folder, download.name});
  size_t leafStart = download.target.rfind('/') + 1;
  download.part = download.md ? download.target + ".part"
                              : download.target.substr(0, leafStart) + AsideFileName(download.target.substr(leafStart));

  try {
    if (progress) progress->ProgressMessage("Start download", -1, -1);
    WgetBody(connection, probe, head, download, progress);
    download::CommitPart(download.part, download.target, -1);
  } catch (...) {
    if (!download.md) unlink(download.part.c_str());
    throw;
  }
  if (targetDir.empty()) RegisterTempFile(download.target);
  return download.target;
}

http::AuthorizeHandler PelkServer::WgetAuthorize() {
  return [this](http::HttpRequestState& request, const std::string& challenge) {
    return BasicAuthorize(request, challenge);
  };
}

void PelkServer::WgetBody(Connection& connection, const ServerRequestParts& probe, const http::HttpResponse& head,
                          const WgetDownload& download, const std::shared_ptr<ProgressNotification>& progress) {
  // From where the probe ended, after the redirects it followed.
  std::optional<http::ParsedUrl> source = http::ParseHttpUrl(head.url.empty() ? probe.url : head.url);
  if (!source) throw EPelkException("Download error: " + http::RedactUrl(head.url) + " is not a valid URL");
  ServerRequestParts get = probe;
  get.method = "GET";
  get.url = source->text;
  CompressedBody unused;  // a GET has no body
  http::HttpTransfer transfer =
      PrepareServerTransfer(connection, get, httpKeepAliveMS_, GetToken(), WgetAuthorize(), unused);
  transfer.onProgress = [&progress](int64_t received, int64_t total, int64_t) {
    if (!progress) return;
    progress->Progress(received, total);
    if (progress->GetCanceled()) throw EPelkUserCanceled();
  };
  // Another origin gets none of what belongs to the server, on a client of its own.
  const EVP_MD* md = download.md;
  http::HttpResponse response;
  download::DownloadAttempt attempt;
  if (http::SameOrigin(connection.serverUrl, *source)) {
    attempt = download::DownloadOnce(*connection.client, transfer, download.part, download.expectedHash,
                                     md != nullptr, response, GetClientCertificatePath());
  } else {
    http::StripOriginCredentials(transfer, *source);
    http::HttpClient other;
    attempt =
        download::DownloadOnce(other, transfer, download.part, download.expectedHash, md != nullptr, response, {});
  }
  if (response.status != 200 && response.status != 206)
    throw http::EHTTPException("Download error: " + http::RedactUrl(source->text) + " returned status " + std::to_string(response.status),
                         response);
  if (!attempt.hashMatches)
    throw EPelkException("Download error: the hash of " + download.name + " is " + attempt.actualHash + ", not " +
                         download.expectedHash);
}

}  // namespace rz::server
