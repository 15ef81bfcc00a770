// pelkwget's road: the local peer-cache service, then the peer cache or the URL.
#include "peercache/peer_cache_wget.h"

#include <sys/stat.h>

#include <chrono>
#include <string_view>

#include "common/log/log.h"
#include "download/caller_stop.h"
#include "http/http_url.h"

namespace rz::peercache {
namespace {

int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Downloads the file from the local service's direct link; `steps` receives what serving it
// went through. A failure of the service is logged and gives false, so that the normal download
// follows; the caller's stop and a failure of the destination pass on.
bool FetchFromLocalService(PelkMGetProcess& process, const LocalPeerRequestOptions& request, const std::string& url,
                           std::string& destination, const download::PelkWgetOptions& options,
                           const NetworkWindow& window, WgetSteps& steps) {
  download::CallerStopWatch stop(options.onPrintProgress);
  try {
    std::optional<DirectLink> link = process.LocalPeerRequest(url, options.hashHex, request);
    if (!link) return false;
    download::PelkWgetOptions local;
    local.hashHex = options.hashHex;
    local.connectTimeOutMS = options.connectTimeOutMS;
    local.onPrintProgress = stop.Callback();
    local.bearerToken = link->bearer.substr(std::string_view("Authorization: Bearer ").size());
    std::string target = destination;
    bool ok = false;
    try {
      ok = window([&] { return download::PelkWget(link->uri, target, local); });
    } catch (...) {
      process.FinishDirect(*link);
      throw;
    }
    // The steps of this download's own link: other downloads and links being served meanwhile
    // have theirs.
    steps = process.FinishDirect(*link);
    if (ok) destination = target;
    return ok;
  } catch (const std::exception& error) {
    if (stop.EndsTheDownload(error)) throw;
    Log(LogLevel::Warning, "Unable to get local peer file " + http::RedactUrl(url) + ": " + error.what());
    return false;
  }
}

}  // namespace

WgetOutcome PelkWgetThrough(const PelkMGetProcessPtr& process, const std::optional<LocalPeerRequestOptions>& local,
                            const std::string& url, std::string& destination, download::PelkWgetOptions options,
                            const NetworkWindow& window) {
  WgetOutcome outcome;
  auto start = std::chrono::system_clock::now();
  if (process) {
    options.peerCache = process;
    options.peerSteps = &outcome.steps;
  }
  if (process && local) outcome.ok = FetchFromLocalService(*process, *local, url, destination, options, window, outcome.steps);
  if (!outcome.ok) outcome.ok = window([&] { return download::PelkWget(url, destination, options); });
  outcome.totalSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start).count();
  outcome.size = FileSize(destination);
  return outcome;
}

}  // namespace rz::peercache
