// A transfer's progress shown through a progress notification, and cancellation from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/progress.h"

namespace rz::download {

// The transfer's own progress line: sizes, percentage and speed, or a done line at the end.
std::string TransferProgressLine(int64_t received, int64_t total, int64_t speed);

// Shows one transfer in a notification of `notifications` titled `text` (nothing without a
// factory). Reports are paced so that a console is rewritten a few times a second, not once
// per received block; the cancel check runs on every block.
class HttpProgressNotificationProxy {
 public:
  HttpProgressNotificationProxy(ProgressNotifications* notifications, std::string text, int64_t max = -1);
  HttpProgressNotificationProxy(const HttpProgressNotificationProxy&) = delete;
  HttpProgressNotificationProxy& operator=(const HttpProgressNotificationProxy&) = delete;
  ~HttpProgressNotificationProxy();  // finishes the notification

  // One block received. Throws EDownloadAborted when the notification was canceled (after
  // finishing it).
  void Report(int64_t received, int64_t total, int64_t speed);
  // The transfer failed: the line "Download error: <message>".
  void Failed(const std::string& message);
  void Finish();

 private:
  template <class Show>
  void Display(Show&& show);

  std::string text_;
  std::shared_ptr<ProgressNotification> notification_;
  std::chrono::steady_clock::time_point lastShown_{};
  bool shownOnce_ = false;
};

}  // namespace rz::download
