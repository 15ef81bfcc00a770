// Tells what ends a download on every route (the caller's stop, a destination that cannot be
// written) from a failure of the route that carried it.
#pragma once

#include <atomic>
#include <exception>

#include "download/pelk_wget.h"

namespace rz::download {

// Hands a route the caller's progress callback and notes whether the caller stopped the transfer
// with it: by returning true, or by raising (a Python callback's exception, Ctrl-C). What then
// unwinds is the caller's own and must pass every fallback untouched: no other route runs after
// it, and neither the source nor the copy it was reading is blamed, for neither failed.
class CallerStopWatch {
 public:
  explicit CallerStopWatch(PrintProgressCallback caller);
  CallerStopWatch(const CallerStopWatch&) = delete;
  CallerStopWatch& operator=(const CallerStopWatch&) = delete;

  // The callback to give the route (null when the caller gave none); it must not outlive the watch.
  const PrintProgressCallback& Callback() const { return watched_; }
  // Inside a catch of the route's failure: whether `error` must pass on rather than lead to
  // another route, because the caller stopped (a cancel from the download's progress
  // notification too) or the destination failed (EDestinationFailure), which no other source
  // would mend. Neither is the source's fault.
  bool EndsTheDownload(const std::exception& error) const;

 private:
  PrintProgressCallback caller_;
  PrintProgressCallback watched_;
  std::atomic<bool> stopped_{false};
};

}  // namespace rz::download
