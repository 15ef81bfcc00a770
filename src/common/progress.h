// Progress of long operations and their cancellation, with a console implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rz {

class ProgressNotification;

// A factory of notifications, one per operation.
class ProgressNotifications {
 public:
  virtual ~ProgressNotifications() = default;
  virtual std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view message,
                                                                int64_t total = -1, int32_t extra1 = -1,
                                                                int64_t extra2 = -1) = 0;
};

// One running operation. Callers report steps, test Canceled and always end with Finish.
class ProgressNotification : public ProgressNotifications {
 public:
  virtual bool GetCanceled() const = 0;
  virtual void SetCanceled(bool value) = 0;
  // Current of total units; total -1 keeps the total.
  virtual void Progress(int64_t current, int64_t total = -1) = 0;
  // A step with a message; current -1 is a step without a count.
  virtual void ProgressMessage(std::string_view message, int64_t current, int64_t total) = 0;
  virtual void Finish() = 0;
};

// Draws one progress line on standard output, rewritten in place.
class DefaultProgressNotification : public ProgressNotification,
                                    public std::enable_shared_from_this<DefaultProgressNotification> {
 public:
  DefaultProgressNotification(std::string title, std::string_view message, int64_t total);
  ~DefaultProgressNotification() override;

  // Returns this same notification, showing "<title> - <message>".
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view message,
                                                        int64_t total = -1, int32_t extra1 = -1,
                                                        int64_t extra2 = -1) override;
  bool GetCanceled() const override { return canceled_; }
  void SetCanceled(bool value) override { canceled_ = value; }
  void Progress(int64_t current, int64_t total = -1) override;
  void ProgressMessage(std::string_view message, int64_t current, int64_t total) override;
  void Finish() override;

 private:
  std::string title_;
  int64_t total_ = 0;
  std::string blankLine_;
  bool canceled_ = false;
};

// Opens a notification when there is a reporter, and finishes it on every way out of the scope.
class ScopedNotification {
 public:
  ScopedNotification(ProgressNotifications* reporter, std::string_view title, std::string_view message)
      : notification_(reporter ? reporter->NewNotification(title, message, -1, -1, -1) : nullptr) {}
  ~ScopedNotification() {
    if (notification_) notification_->Finish();
  }
  ScopedNotification(const ScopedNotification&) = delete;
  ScopedNotification& operator=(const ScopedNotification&) = delete;
  ProgressNotification* get() const { return notification_.get(); }
  ProgressNotification* operator->() const { return notification_.get(); }
  explicit operator bool() const { return notification_ != nullptr; }

 private:
  std::shared_ptr<ProgressNotification> notification_;
};

class DefaultProgressNotifications : public ProgressNotifications {
 public:
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view message,
                                                        int64_t total = -1, int32_t extra1 = -1,
                                                        int64_t extra2 = -1) override;
};

// The process-wide factory the operations use when their caller gives none.
ProgressNotifications& GlobalProgressNotifications();

// Columns of the terminal on standard output; 80 when there is none or it reports fewer than 10.
int ConsoleWidth();

}  // namespace rz
