// Log families set up by name, and console lines for the user watching a command run.
#include "common/log/log_setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/base_dir.h"
#include "common/exceptions.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text/text_shape.h"

namespace rz {
namespace {

// With WARNING as the threshold, DEBUG and INFO lines are never printed.
constexpr ConsoleLevel kConsoleThreshold = ConsoleLevel::WARNING;

// Only the last extension is stripped, and a leading dot is kept: "a.b.log" gives "a.b", and
// ".hidden" stays as it is.
std::string WithoutExtension(std::string name) {
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

// Names must match exactly, in lower case. "debug" is everything except None, Trace and
// ExceptionOS. Unknown and empty names get the error set.
LogLevels LevelsForName(std::string_view levelName) {
  using L = LogLevel;
  if (levelName == "trace") return LogLevels::AllBut({L::None});
  if (levelName == "debug") return LogLevels::AllBut({L::None, L::Trace, L::ExceptionOS});
  if (levelName == "info")
    return {L::Info, L::Warning, L::Error, L::LastError, L::Exception, L::ExceptionOS, L::DDDError};
  if (levelName == "warning") return {L::Warning, L::Error, L::LastError, L::Exception, L::ExceptionOS, L::DDDError};
  if (levelName == "critical") return {L::Error, L::LastError, L::Exception};
  return {L::Error, L::LastError, L::Exception, L::ExceptionOS, L::DDDError};
}

std::string SetupLogFamily(const std::string& familyName, const std::string& levelName, const std::string& fileName,
                           const std::string& dir) {
  LogFamily& family = LogFamilyNamed(familyName);
  if (!levelName.empty()) {
    family.SetLevels(LevelsForName(levelName));
    // Copies the default family's levels as they are now; later changes to the default family are
    // not followed.
    family.SetEchoLevels(LogFamily::Default().Levels());
    family.SetThreadMarks(true);
  }
  // Rotation is applied even when levelName is empty and the levels are left unchanged.
  family.SetRotation(5, 4096);

  std::string folder = !dir.empty() ? dir : ExtractFileDir(fileName);
  if (folder.empty()) folder = MakePath({GetBaseDir(), "log"});
  if (!DirectoryExists(folder)) folder = SystemLogFolder();
  family.SetDestinationFolder(folder);

  // rfind's npos + 1 wraps to 0, so a name with no slash is used whole. For example,
  // "logs/worker.txt" gives "worker".
  std::string name = fileName.empty() ? ApplicationName() : WithoutExtension(fileName.substr(fileName.rfind('/') + 1));
  family.SetFileName(name + ".log");

  if (levelName == "debug") {
    // The "%%" takes the folder text and then the name, so they print joined as
    // "<folder><name>.log".
    WriteStdout(FormatText("[DEBUG] Logging % with level=% to %%.log", familyName.empty() ? "default" : familyName,
                           levelName, MakePath({folder}, true), name) +
                "\n");
  }
  family.SetAutoFlushSeconds(levelName == "debug" ? 1 : 60);
  return levelName;
}

std::string_view ConsoleLevelName(ConsoleLevel level) {
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  return kNames[static_cast<int>(level)];
}

void LogToConsole(std::string_view message, ConsoleLevel level) {
  // Relies on the enum order: only WARNING, ERROR and CRITICAL pass.
  if (level < kConsoleThreshold || !ConsoleMode()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " [" + std::string(ConsoleLevelName(level)) + "] ";
  line += message;
  line += '\n';
  WriteStdout(line);
}

void WriteStdout(std::string_view text) {
  // Straight to the descriptor: nothing is left in a buffer when the process ends or forks.
  while (!text.empty()) {
    ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      // A write interrupted by a signal is retried; any other failure raises with the system's
      // error text.
      if (errno == EINTR) continue;
      throw EPelkException(std::string("I/O error writing standard output: ") + std::strerror(errno));
    }
    // A partial write leaves the rest of the text for the next turn of the loop.
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace rz
