// Progress of zip writes and file hashing shown on a progress notification.
#include "packages/zip_progress.h"

#include <chrono>

namespace rz::packages {

ZipProgressHooks ZipProgressFor(std::shared_ptr<ProgressNotification> reporter, std::string description) {
  if (!reporter) return {};
  using Clock = std::chrono::steady_clock;
  // Shared, so every copy of the progress hook throttles against the same time of the last
  // message.
  auto last = std::make_shared<Clock::time_point>();
  ZipProgressHooks hooks;
  hooks.progress = [reporter, last, description](double share) {
    int64_t percent = static_cast<int64_t>(share * 100);
    // A share of 1 or more finishes the notification at once. Below that, a message such as 40 for
    // a share of 0.4 is shown at most once every 500 ms.
    if (percent >= 100) {
      reporter->Finish();
    } else if (Clock::now() - *last > std::chrono::milliseconds(500)) {
      reporter->ProgressMessage(description, percent, 100);
      *last = Clock::now();
    }
  };
  hooks.canceled = [reporter] { return reporter->GetCanceled(); };
  return hooks;
}

crypto::HashProgress HashProgressFor(std::shared_ptr<ProgressNotification> reporter) {
  if (!reporter) return {};
  return [reporter](const std::string& fileName, int64_t done, int64_t total) {
    // Cancelling throws mid-hash. A `done` of 0 starts a file with its name and total, and later
    // calls only advance the count.
    if (reporter->GetCanceled()) throw EPelkException("Canceled by user");
    if (done == 0)
      reporter->ProgressMessage("Hashing file " + fileName, 0, total);
    else
      reporter->Progress(done, -1);
  };
}

}  // namespace rz::packages
