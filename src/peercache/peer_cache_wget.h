// pelkwget's road: the local peer-cache service first when asked, then the download routine,
// which goes through the caches and the peers before the URL when it is given the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/net/network_window.h"
#include "download/pelk_wget.h"
#include "peercache/peer_cache_fetcher.h"
#include "peercache/peer_cache_process.h"

namespace rz::peercache {

struct WgetOutcome {
  bool ok = false;
  WgetSteps steps = 0;        // what the peer cache went through (0 without one)
  int64_t size = -1;          // of the file written, -1 when there is none
  int64_t totalSeconds = 0;
};

// Downloads url into destination (in and out). With `local`, the local peer-cache service of
// `process` is asked first and a failure there is logged, the normal download following (not
// after the caller's stop or a failure of the destination, which pass on as they came). The
// normal download goes through `process` when it is given, else straight to the URL. Each transfer
// runs in `window`.
WgetOutcome PelkWgetThrough(const PelkMGetProcessPtr& process, const std::optional<LocalPeerRequestOptions>& local,
                            const std::string& url, std::string& destination, download::PelkWgetOptions options,
                            const NetworkWindow& window);

}  // namespace rz::peercache
