// Paced progress lines of a transfer, its error line and its cancellation by the user.
#include "download/download_progress.h"

#include <algorithm>
#include <cstdio>

#include "common/exceptions.h"
#include "common/forced_unwind.h"
#include "common/text/text_numbers.h"
#include "download/pelk_wget.h"

namespace rz::download {
namespace {

// How often a running transfer rewrites its progress line.
constexpr auto kShowInterval = std::chrono::milliseconds(500);

// Divides by 1024 until the value is below 1024 or the unit is TB, and shows one decimal above
// bytes. For example, 1536 gives "1.5 KB", 1023 gives "1023 B", and 2^50 gives "1024.0 TB".
std::string Size(int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " B";
  return FormatFixed(value, 1) + " " + kUnits[unit];
}

}  // namespace

std::string TransferProgressLine(int64_t received, int64_t total, int64_t speed) {
  // A negative total means the size is unknown. A known total that has been reached, including 0
  // of 0, gives the "done" line.
  if (total >= 0 && received >= total) return Size(received) + " done";
  std::string line = Size(received);
  // The percentage uses integer division: 512 of 2048 gives 25%.
  if (total > 0) line += " of " + Size(total) + " (" + std::to_string(received * 100 / total) + "%)";
  if (speed > 0) line += " at " + Size(speed) + "/s";
  if (speed > 0 && total > received) {
    // The time left is counted in whole seconds. For example, 3,700,000 bytes left at 1000 bytes
    // per second gives 3700 s, shown as " 1:01:40 left".
    int64_t seconds = (total - received) / speed;
    char remaining[32];
    std::snprintf(remaining, sizeof remaining, " %lld:%02lld:%02lld left", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    line += remaining;
  }
  return line;
}

HttpProgressNotificationProxy::HttpProgressNotificationProxy(ProgressNotifications* notifications, std::string text,
                                                             int64_t max)
    : text_(std::move(text)) {
  // Without notifications, every later call returns at once.
  if (notifications) notification_ = notifications->NewNotification(text_, "", -1, -1, max);
}

HttpProgressNotificationProxy::~HttpProgressNotificationProxy() {
  // Any exception from Finish is swallowed here, except a thread's forced unwind, which must go
  // on.
  CatchAllButForcedUnwind([this] { Finish(); }, [] {});  // a destructor reports nothing
}

// A progress line that cannot be shown (a service without a console) does not fail the transfer.
template <class Show>
void HttpProgressNotificationProxy::Display(Show&& show) {
  try {
    show();
  } catch (const EPelkException&) {
  }
}

void HttpProgressNotificationProxy::Report(int64_t received, int64_t total, int64_t speed) {
  if (!notification_) return;
  auto now = std::chrono::steady_clock::now();
  bool last = total >= 0 && received >= total;
  // Updates are shown at most once per 500 ms, but the first update and the one that completes the
  // transfer are always shown.
  if (last || !shownOnce_ || now - lastShown_ >= kShowInterval) {
    shownOnce_ = true;
    lastShown_ = now;
    Display([&] {
      notification_->ProgressMessage(text_ + " " + TransferProgressLine(received, total, speed), -1, -1);
      // The bar is capped at 100 for when more arrives than total announced.
      if (total > 0 && received > 0) notification_->Progress(std::min<int64_t>(100, received * 100 / total), 100);
    });
  }
  // Cancellation is checked on every call, not only on shown ones. The notification is finished
  // before EDownloadAborted propagates, and CallerStopWatch counts that exception as ending the
  // download.
  if (notification_->GetCanceled()) {
    Finish();
    throw EDownloadAborted();
  }
}

void HttpProgressNotificationProxy::Failed(const std::string& message) {
  if (notification_) Display([&] { notification_->ProgressMessage("Download error: " + message, -1, -1); });
}

void HttpProgressNotificationProxy::Finish() {
  if (notification_) Display([&] { notification_->Finish(); });
}

}  // namespace rz::download
