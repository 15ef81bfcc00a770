// The log family: level *sets* (not thresholds), one file per family in its destination folder.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fork_safety.h"
#include "common/unique_fd.h"

namespace rz {

enum class LogLevel : uint8_t {
  None, Info, Debug, Trace, Warning, Error, Enter, Leave, LastError, Exception, ExceptionOS, Memory,
  StackTrace, Fail, SQL, Cache, Result, DB, HTTP, Client, Server, ServiceCall, ServiceReturn,
  UserAuth, Custom1, Custom2, Custom3, Custom4, NewRun, DDDError, DDDInfo, Monitoring,
};

class LogLevels {
 public:
  constexpr LogLevels() = default;
  constexpr LogLevels(std::initializer_list<LogLevel> levels) {
    for (LogLevel level : levels) bits_ |= Bit(level);
  }
  static constexpr LogLevels AllBut(std::initializer_list<LogLevel> excluded) {
    LogLevels result;
    result.bits_ = ~uint32_t{0};
    for (LogLevel level : excluded) result.bits_ &= ~Bit(level);
    return result;
  }
  constexpr bool Has(LogLevel level) const { return (bits_ & Bit(level)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const LogLevels&) const = default;

 private:
  static constexpr uint32_t Bit(LogLevel level) { return uint32_t{1} << static_cast<unsigned>(level); }
  uint32_t bits_ = 0;
};

std::string_view LogLevelName(LogLevel level);

// The folder the system keeps logs in: /var/log when writable, else the user's state folder.
std::string SystemLogFolder();

// One log destination. Lines are appended to "<folder>/<file name>"; the file opens on the first
// line written at an enabled level, so a family that logs nothing leaves no file behind.
class LogFamily {
 public:
  explicit LogFamily(std::string fileName);
  LogFamily(const LogFamily&) = delete;
  LogFamily& operator=(const LogFamily&) = delete;
  ~LogFamily();

  // The family of the module's own log, "<program name>.log".
  static LogFamily& Default();

  void SetLevels(LogLevels levels);
  LogLevels Levels() const;
  bool Enabled(LogLevel level) const;
  void SetDestinationFolder(std::string folder);
  // The file name without its folder ("<name>.log").
  void SetFileName(std::string fileName);
  std::string FilePath() const;

  // Levels whose lines are also written on standard output while the module is in console mode.
  void SetEchoLevels(LogLevels levels);
  // Marks each line with its thread, for families that many threads write into one file.
  void SetThreadMarks(bool on);
  // Rotation: past maxKB the file becomes "<name>.1.log" (older ones shift up), keeping `count`
  // files in all; 0 turns rotation off.
  void SetRotation(int count, int64_t maxKB);
  // Seconds between flushes that the family promises; lines are written unbuffered, so every
  // line is on disk at once and the value is kept for those who ask.
  void SetAutoFlushSeconds(int seconds);
  int AutoFlushSeconds() const;

  void Log(LogLevel level, std::string_view text);

 private:
  void RotateIfNeeded();

  // Held across the writes: a forked child gets it afresh, and writes to the same file.
  mutable ForkSafeMutex lock_{AtFork::Renew};
  std::string fileName_;
  std::string folder_;
  LogLevels levels_;
  LogLevels echoLevels_;
  bool threadMarks_ = false;
  int rotateCount_ = 0;
  int64_t rotateBytes_ = 0;
  int autoFlushSeconds_ = 0;
  UniqueFd fd_;
};

// The family registered under a name ("" is the default family), created on first use with the
// file "<name>.log" in the system log folder.
LogFamily& LogFamilyNamed(const std::string& name);

// Console mode: whether the module may write its own console lines on standard output.
void SetConsoleMode(bool on);
bool ConsoleMode();

inline void Log(LogLevel level, std::string_view text) { LogFamily::Default().Log(level, text); }

// A traced scope: an "enter" line when it opens and a matching "leave" line when it closes.
class LogTraceScope {
 public:
  explicit LogTraceScope(std::string name, LogFamily& family = LogFamily::Default()) : family_(family), name_(std::move(name)) {
    family_.Log(LogLevel::Enter, name_);
  }
  LogTraceScope(const LogTraceScope&) = delete;
  LogTraceScope& operator=(const LogTraceScope&) = delete;
  ~LogTraceScope() { family_.Log(LogLevel::Leave, name_); }

 private:
  LogFamily& family_;
  std::string name_;
};

}  // namespace rz
