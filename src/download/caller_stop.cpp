// The caller's stop told from a route's failure.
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

bool CallerStopWatch::IsCallerStop(const std::exception& error) const {
  return stopped_ || dynamic_cast<const EDownloadAborted*>(&error) != nullptr;
}

}  // namespace rz::download
