// The caller's stop and the destination's failure told from a route's failure.
#include "download/caller_stop.h"

#include <utility>

namespace rz::download {

CallerStopWatch::CallerStopWatch(PrintProgressCallback caller) : caller_(std::move(caller)) {
  if (!caller_) return;
  watched_ = [this](int64_t received, int64_t total, int64_t speed, const std::string& url) {
    // Noted before the call, so that whatever leaves it by an exception counts, with no catch
    // that a thread's forced unwind would have to cross.
    stopped_ = true;
    bool stop = caller_(received, total, speed, url);
    stopped_ = stop;
    return stop;
  };
}

bool CallerStopWatch::EndsTheDownload(const std::exception& error) const {
  return stopped_ || dynamic_cast<const EDownloadAborted*>(&error) || dynamic_cast<const EDestinationFailure*>(&error);
}

}  // namespace rz::download
