// The download routine of every package and index download, and its HEAD probe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/exceptions.h"
#include "http/http_client.h"
#include "http/http_handlers.h"
#include "http/http_response.h"
#include "http/pelk_session.h"

namespace rz {
class ProgressNotifications;
}  // namespace rz

namespace rz::download {

struct PelkWgetOptions;

// Progress of a download: bytes received by this transfer (a resumed part not counted), the
// expected size of the file (-1 when unknown), bytes per second and the URL (credentials
// masked). Returns true to cancel the download; may throw to fail it.
using PrintProgressCallback =
    std::function<bool(int64_t received, int64_t total, int64_t speed, const std::string& url)>;

// A download cancelled by the user (its progress notification or its progress callback).
class EDownloadAborted : public EPelkException {
 public:
  EDownloadAborted() : EPelkException("Download stopped by the user") {}
};

// A download that could not write its destination (its folder, its ".part", the file put in
// place): no other source of the file would mend that, and the source is not to blame.
class EDestinationFailure : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

// Another road a download can take before its URL (the peer cache implements it, so that the
// download routine does not depend on it): fetches Url into destFile, giving each block to
// blockProgress, and tells the caller and the audit hook where the file came from.
class DownloadRoad {
 public:
  virtual ~DownloadRoad() = default;
  virtual bool Fetch(const std::string& url, std::string& destFile, const PelkWgetOptions& options,
                     const PrintProgressCallback& blockProgress, int64_t start) = 0;
};

// The slowest average a download may keep: past its time-out plus the time the bytes that came
// take at this rate (never the size the server announces), a transfer (a server that drips its
// reply too) fails as timed out.
constexpr int64_t kDownloadFloorBytesPerSecond = http::kDefaultFloorBytesPerSecond;

struct PelkWgetOptions {
  std::string hashHex;         // expected MD5, SHA-1 or SHA-256 in hexadecimal; "" for no check
  std::string httpProxy;
  std::string userAgent;       // "" for GetDefaultUserAgent
  std::string serverCABundle;  // the rule of InitHttpTlsContext
  std::string pinnedPublicKey;  // "sha256//<base64>": the server's key must be this one
  http::PelkSessionPtr session;      // cookies; may be null
  std::string clientCertificatePath;
  std::string clientPrivateKeyPath;
  int connectTimeOutMS = 0;
  int64_t floorBytesPerSecond = kDownloadFloorBytesPerSecond;  // 0: no overall deadline
  http::KeyPasswordHandler onGetPrivateKeyPassword;
  http::AuthorizeHandler onHttpAuthorize;  // null: the process default
  http::ProxyErrorHandler onProxyError;
  PrintProgressCallback onPrintProgress;
  // Where the download shows its progress and learns of cancellation: a notification titled
  // "Downloading <file name>"; null for the process-wide console factory.
  ProgressNotifications* notifications = nullptr;
  std::string bearerToken;
  int limitBandwidthMB = 0;    // MiB per second, 0 for none
  std::string extraHeaders;    // LF-separated header lines
  // The peer-cache download process to go through (caches and peers before the URL), or null.
  std::shared_ptr<DownloadRoad> peerCache;
  uint32_t* peerSteps = nullptr;  // receives the steps of a download through peerCache
};

// Downloads Url into destFile (in and out: on return the path actually written; "" means the
// user's temporary folder, an existing directory receives the URL's last path segment). With a
// hash the transfer resumes a ".part" left by an earlier attempt and the file is verified. True
// when the file exists afterwards.
bool PelkWget(const std::string& url, std::string& destFile, const PelkWgetOptions& options);

// HEAD probe: true when a reply came with a status that is neither 400-499 nor 666.
bool PelkWget_Try(const std::string& url, http::HttpResponse& response, const PelkWgetOptions& options);

}  // namespace rz::download
