// The console progress line: blank it, return the cursor, write the step, return again.
#include "common/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "common/forced_unwind.h"
#include "common/fork_safety.h"
#include "common/log/log_setup.h"

namespace rz {

int ConsoleWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 10) return 80;
  return size.ws_col;
}

// blankLine_ holds two fewer spaces than the console width, so clearing never reaches the last
// column; ConsoleWidth returns at least 10, so the size is at least 8 (80 columns give 78 spaces).
// A negative total is stored as 0.
DefaultProgressNotification::DefaultProgressNotification(std::string title, std::string_view message, int64_t total)
    : title_(std::move(title)), total_(total >= 0 ? total : 0), blankLine_(static_cast<size_t>(ConsoleWidth() - 2), ' ') {
  LogToConsole(title_ + ": " + std::string(message), ConsoleLevel::INFO);
}

DefaultProgressNotification::~DefaultProgressNotification() {
  // A destructor reports nothing.
  CatchAllButForcedUnwind([this] { LogToConsole(title_ + ": destroy", ConsoleLevel::DEBUG); }, [] {});
}

// No second notification is made: the step is printed on this line with count 0, and
// shared_from_this requires that this object is already owned by a shared_ptr.
std::shared_ptr<ProgressNotification> DefaultProgressNotification::NewNotification(std::string_view title,
                                                                                   std::string_view message,
                                                                                   int64_t total, int32_t, int64_t) {
  ProgressMessage(std::string(title) + " - " + std::string(message), 0, total);
  return shared_from_this();
}

void DefaultProgressNotification::Progress(int64_t current, int64_t total) {
  if (total >= 0) total_ = total;
  // The spaces overwrite the previous step and the first "\r" goes back to write over them; the
  // last "\r" leaves the cursor at the line start, so the next write replaces this text.
  WriteStdout(blankLine_ + "\r" + title_ + ": progress " + std::to_string(current) + " of " + std::to_string(total_) +
              "\r");
}

void DefaultProgressNotification::ProgressMessage(std::string_view message, int64_t current, int64_t total) {
  if (total >= 0) total_ = total;
  std::string text;
  // A count of 0 starts a fresh line, so a new step does not overwrite the line of the previous
  // one.
  if (current == 0) text += '\n';
  if (title_.empty() || message.find(title_) == std::string_view::npos) text += title_ + ": ";
  text += blankLine_ + "\r";
  if (current < 0)
    text += std::string(message) + "\r";
  else
    text += std::string(message) + " progress " + std::to_string(current) + " of " + std::to_string(total_) + "\r";
  // A finished count ends the line so it stays visible: current 5 with total 5 gets a newline. A
  // count of -1 against a total of 0 stays in place.
  if (current >= total_) text += '\n';
  WriteStdout(text);
}

void DefaultProgressNotification::Finish() { LogToConsole(title_ + ": Finish", ConsoleLevel::INFO); }

std::shared_ptr<ProgressNotification> DefaultProgressNotifications::NewNotification(std::string_view title,
                                                                                    std::string_view message,
                                                                                    int64_t total, int32_t, int64_t) {
  return std::make_shared<DefaultProgressNotification>(std::string(title), message, total);
}

ProgressNotifications& GlobalProgressNotifications() {
  static constinit ForkSafeLazy<DefaultProgressNotifications> factory;
  return factory.Get();
}

}  // namespace rz
