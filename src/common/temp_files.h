// The per-user configuration and temporary folders, unique temporary names, and the clean-up of
// registered temporary files and folders when the module unloads.
#pragma once

#include <string>
#include <string_view>

namespace rz {

// $XDG_CONFIG_HOME (else <home>/.config) joined with the program's name, with a trailing "/".
std::string GetUserConfigDir();
// The user's configuration folder shared by every program ($XDG_CONFIG_HOME, else ~/.config).
std::string UserConfigBaseDir();

// <home>/.local/pelk/tmp/, as a path only.
std::string UserTempDirPath();
// <home>/.local/pelk/tmp/, created (only its owner may enter) when missing; "" when it cannot be.
std::string GetUserTempDir();

// A folder name "<dir>/<counter in hex>.tmp" that does not exist yet (dir empty: the system's
// temporary folder); not created. Raises "TemporaryDirectory failed" after 10 existing names.
std::string UniqueTemporaryDirectoryName(std::string_view dir);

// <user temp dir>/<prefix><8 random characters of A-Z 0-9 _><suffix>, naming nothing that exists.
// With createDir the folder is made by mkdir, which fails on a name someone else took meanwhile,
// and another name is drawn; with registerForCleanup it is removed, content and all, at unload.
std::string GetUniqueTempName(std::string_view suffix, std::string_view prefix, bool registerForCleanup,
                              bool createDir);

void RegisterTempFile(const std::string& fileName);  // once per name
void RegisterTempDir(const std::string& dirName);

// Deletes the registered files, then the registered folders that lie in the user temporary folder,
// with everything inside them; links inside are removed, never followed. Each failure is skipped.
void DeleteTempFiles();

// Removes a folder and its content without following any link; false when something stayed.
bool RemoveTree(const std::string& path);

}  // namespace rz
