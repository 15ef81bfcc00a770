// Log files: one line per call, "YYYY-MM-DD hh:mm:ss.mmm <level> <text>", appended under a lock.
#include "common/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/base_dir.h"
#include "common/exceptions.h"
#include "common/files.h"
#include "common/paths.h"

namespace rz {
namespace {

// Indexed by LogLevel's numeric value, so the order must follow the enum. There are 32 names for
// 32 levels, which is also the width of LogLevels' bit mask.
constexpr std::array<std::string_view, 32> kLevelNames = {
    "none",     "info",      "debug",     "trace",      "warning",     "error",       "enter",
    "leave",    "lasterror", "exception", "exceptionos", "memory",     "stacktrace",  "fail",
    "sql",      "cache",     "result",    "db",         "http",        "client",      "server",
    "service",  "return",    "auth",      "cust1",      "cust2",       "cust3",       "cust4",
    "newrun",   "ddderror",  "dddinfo",   "monitoring"};

// Set and read from any thread without a lock, hence atomic.
std::atomic<bool> consoleMode{false};

// Returns the executable's base name. A fixed name stands in when the path is empty or ends in a
// slash.
std::string ProgramName() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "rizazovuraze" : name;
}

// Uses local time, with the three millisecond digits taken from the epoch count modulo 1000.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

// The log file, or nothing when it cannot be opened; a FIFO or a device put in its place is
// refused rather than waited on.
UniqueFd OpenLogFile(const std::string& path) {
  try {
    return OpenRegularFileForWriting(path, O_APPEND, 0640);
  } catch (const EPelkException&) {
    return UniqueFd();
  }
}

}  // namespace

// There is no range check: level must be one of the declared enumerators.
std::string_view LogLevelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

// Only /var/log is tested for writability; the XDG and home fallbacks are returned without being
// checked.
std::string SystemLogFolder() {
  if (access("/var/log", W_OK) == 0) return "/var/log";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return MakePath({state, "log"});
  // Never a shared folder such as /tmp: whoever made the folder there would choose, through
  // links, which files our log lines and rotations land on.
  return MakePath({HomeDir(), ".local/state/log"});
}

// The folder is chosen once, here, and stays until SetDestinationFolder changes it.
LogFamily::LogFamily(std::string fileName) : fileName_(std::move(fileName)), folder_(SystemLogFolder()) {}

LogFamily::~LogFamily() = default;

LogFamily& LogFamily::Default() {
  // Used at load, by initialisers that may run before this file's own.
  static constinit ForkSafeLazy<LogFamily> family;
  // The family is built on the first call, and every later call returns that same family.
  return family.Get([] { return LogFamily(ProgramName() + ".log"); });
}

void LogFamily::SetLevels(LogLevels levels) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  levels_ = levels;
}

LogLevels LogFamily::Levels() const {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  return levels_;
}

bool LogFamily::Enabled(LogLevel level) const { return Levels().Has(level); }

// Closing fd_ makes the next Log reopen at the new path. Setting the same folder keeps the current
// file open.
void LogFamily::SetDestinationFolder(std::string folder) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  if (folder == folder_) return;
  folder_ = std::move(folder);
  fd_.Reset();
}

void LogFamily::SetFileName(std::string fileName) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  if (fileName == fileName_) return;
  fileName_ = std::move(fileName);
  fd_.Reset();
}

void LogFamily::SetEchoLevels(LogLevels levels) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  echoLevels_ = levels;
}

void LogFamily::SetThreadMarks(bool on) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  threadMarks_ = on;
}

// maxKB is in KiB: 4096 gives 4194304 bytes. RotateIfNeeded does nothing with a count below 2 or a
// size of 0 or less.
void LogFamily::SetRotation(int count, int64_t maxKB) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  rotateCount_ = count;
  rotateBytes_ = maxKB * 1024;
}

void LogFamily::SetAutoFlushSeconds(int seconds) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  autoFlushSeconds_ = seconds;
}

int LogFamily::AutoFlushSeconds() const {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  return autoFlushSeconds_;
}

// Called with the lock held and the file open.
void LogFamily::RotateIfNeeded() {
  // For example, with count 5 and "app.log": app.4.log is removed, 3 becomes 4, 2 becomes 3, 1
  // becomes 2, app.log becomes app.1.log, and a fresh app.log is opened. The size is checked
  // before each line, so a file can pass the limit by one line. Failed removes and renames are
  // ignored. If the reopen fails, fd_ stays empty and Log drops the line.
  struct stat info {};
  if (rotateCount_ < 2 || rotateBytes_ <= 0 || fstat(fd_.Get(), &info) != 0 || info.st_size < rotateBytes_) return;
  // A name not ending in ".log" keeps it whole before the number: "app.txt" rotates to
  // "app.txt.1.log".
  std::string stem = fileName_.ends_with(".log") ? fileName_.substr(0, fileName_.size() - 4) : fileName_;
  auto numbered = [&](int n) { return MakePath({folder_, stem + "." + std::to_string(n) + ".log"}); };
  std::remove(numbered(rotateCount_ - 1).c_str());
  for (int n = rotateCount_ - 2; n >= 1; --n) std::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  std::rename(MakePath({folder_, fileName_}).c_str(), numbered(1).c_str());
  fd_ = OpenLogFile(MakePath({folder_, fileName_}));
}

std::string LogFamily::FilePath() const {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  return MakePath({folder_, fileName_});
}

void LogFamily::Log(LogLevel level, std::string_view text) {
  std::lock_guard<ForkSafeMutex> guard(lock_);
  // A disabled level costs only the lock and never opens the file.
  if (!levels_.Has(level)) return;
  if (!fd_) {
    std::string path = MakePath({folder_, fileName_});
    fd_ = OpenLogFile(path);
    if (!fd_) return;  // logging never fails the caller
  }
  RotateIfNeeded();
  if (!fd_) return;
  std::string line = Timestamp();
  line += ' ';
  line += LogLevelName(level);
  line += ' ';
  // Uses the Linux thread id from gettid, not a std::thread id.
  if (threadMarks_) line += "[" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
  line += text;
  line += '\n';
  // Each line goes out in one write call on an O_APPEND descriptor. The result is ignored, so a
  // short or failed write loses the line without telling the caller.
  ssize_t ignored = write(fd_.Get(), line.data(), line.size());
  // Echoing needs both the level in the echo set and console mode on.
  if (echoLevels_.Has(level) && ConsoleMode()) ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

namespace {

struct NamedFamilies {
  ForkSafeMutex lock{AtFork::Wait};
  std::map<std::string, std::unique_ptr<LogFamily>> families;
};

// Used at load, by initialisers that may run before this file's own.
constinit ForkSafeLazy<NamedFamilies> named;

}  // namespace

// An empty name goes to Default, not to the registry. Families are created once and never removed
// here, and the unique_ptr keeps each at a fixed address, so the returned reference stays usable.
LogFamily& LogFamilyNamed(const std::string& name) {
  if (name.empty()) return LogFamily::Default();
  NamedFamilies& registry = named.Get();
  std::lock_guard<ForkSafeMutex> guard(registry.lock);
  std::unique_ptr<LogFamily>& family = registry.families[name];
  if (!family) family = std::make_unique<LogFamily>(name + ".log");
  return *family;
}

void SetConsoleMode(bool on) { consoleMode = on; }
bool ConsoleMode() { return consoleMode; }

}  // namespace rz
