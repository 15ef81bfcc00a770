// Configuring a log family from a level name, and the levelled one-line console logger.
#pragma once

#include <string>
#include <string_view>

#include "common/log/log.h"

namespace rz {

// The level set a level name enables: "trace", "debug", "info", "warning", "critical"; any other
// non-empty name (also "error") enables the error levels only.
LogLevels LevelsForName(std::string_view levelName);

// Configures the family registered as `familyName` ("" for the default one): levels from
// levelName (unchanged when empty), rotation over 5 files of 4096 KB, the destination folder (dir,
// else the folder of fileName, else <base>/log; the system log folder when that does not exist),
// the file <name of fileName without extension, else the program's>.log. With "debug" it says so
// on standard output. Returns levelName.
std::string SetupLogFamily(const std::string& familyName, const std::string& levelName, const std::string& fileName,
                           const std::string& dir);

// The console logger's levels; lines below the threshold (WARNING, never changed) are not written.
enum class ConsoleLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };
std::string_view ConsoleLevelName(ConsoleLevel level);

// "YYYY-mm-dd hh:nn:ss [LEVEL] message" on standard output, in console mode only.
void LogToConsole(std::string_view message, ConsoleLevel level);

// Writes text on standard output and flushes it; a failed write raises.
void WriteStdout(std::string_view text);

}  // namespace rz
