// Whole-file reads and writes, file searches and zip extraction into a folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// The whole content; raises "Cannot open file <name>: <reason>" when it cannot be read, and
// "Cannot read file <name>: larger than <maxBytes> bytes" past the bound, which callers that read
// outside input set so that a huge file or a device cannot exhaust memory. A FIFO without a writer
// reads as empty rather than blocking.
std::string FileToString(const std::string& fileName, uint64_t maxBytes = UINT64_MAX);

// Creates or truncates the file and writes content; with append, adds at the end of an existing file.
void StringToFile(const std::string& fileName, std::string_view content, bool append = false);

// Replaces the content of a file that holds a secret (a private key): the file is made readable
// by its owner only, whether it is new or not, before any byte is written.
void WriteSecretFile(const std::string& fileName, std::string_view content);

// Replaces the file's content through a temporary file in the same folder and a rename, so that
// readers see the old or the new content, never a part. A link is followed to the file it names;
// the mode of an existing file is kept (new files: 0644 less the umask).
void WriteFileAtomically(const std::string& fileName, std::string_view content);

// Attribute filters of FindFiles.
constexpr int kFindAnyFile = 0;
constexpr int kFindDirectory = 16;
constexpr int kFindNormalFile = 128;

// Names in dir matching mask ("*" and "?" wildcards), "." and ".." skipped; with fullPath each as
// dir + "/" + name; with recursive the sub-folders' matches follow, searched the same way.
// kFindNormalFile keeps plain files, kFindDirectory folders. Links to folders are not descended.
std::vector<std::string> FindFiles(std::string dir, std::string_view mask, bool fullPath, bool recursive,
                                   int attributes = kFindNormalFile);

// Extracts every entry under dir by the safe extractor; the first entry that fails raises
// "Error extracting file from zip <entry>".
void UnzipFileToDir(const std::string& zipFile, const std::string& dir);

// The user's home folder with a trailing "/" followed by appName (the program's name when empty).
std::string GetUserAppDir(std::string_view appName = {});

// The home folder: $HOME, else the password database's entry, else "/".
std::string HomeDir();

// The running program's file name without folder and extension.
std::string ApplicationName();

// Executables carry no version resource on Linux: always empty.
std::string GetFileVersionText(const std::string& fileName = {});

}  // namespace rz
