// Whole-file reads and writes, file searches and zip extraction into a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace rz {

// Bounds of whole-file reads. Paths come from callers and settings, so a name can point at a
// device or a huge file: every read is bounded, by the tightest size its format allows.
constexpr uint64_t kDefaultReadLimit = uint64_t{64} << 20;
constexpr uint64_t kConfigFileReadLimit = uint64_t{16} << 20;  // ini files, certificates, CA bundles
constexpr uint64_t kKeyFileReadLimit = uint64_t{1} << 20;      // private keys

// Opens a file for reading when it is a regular file (links followed) of at most maxSize bytes;
// size receives its size. A FIFO, device, folder or socket is refused without waiting on it:
// "Cannot read file <name>: not a regular file"; a larger file: "Cannot read file <name>: larger
// than <maxSize> bytes"; an open failure: "Cannot open file <name>: <reason>".
UniqueFd OpenRegularFile(const std::string& fileName, uint64_t maxSize, uint64_t* size = nullptr);
// The same, but an invalid descriptor (errno set) when the name cannot be opened at all.
UniqueFd TryOpenRegularFile(const std::string& fileName, uint64_t maxSize, uint64_t* size = nullptr);

// The whole content of a regular file, by OpenRegularFile's rules; a file that grows past maxSize
// while it is read is refused as well.
std::string FileToString(const std::string& fileName, uint64_t maxSize = kDefaultReadLimit);

// A regular file read piece by piece (OpenRegularFile's rules), for readers that need not hold it
// whole. A file that grows past maxSize while it is read is refused as FileToString refuses it.
class FileReader {
 public:
  FileReader(const std::string& fileName, uint64_t maxSize);
  // The size found when the file was opened.
  uint64_t Size() const noexcept { return size_; }
  // Appends up to `count` bytes to `out`; 0 at the end of the file.
  size_t ReadAppend(std::string& out, size_t count);

 private:
  std::string fileName_;
  uint64_t maxSize_, size_ = 0, read_ = 0;
  UniqueFd fd_;
};

// The same, but nothing when the file cannot be opened at all (missing, not permitted): for the
// readers to whom an absent file is an empty one. What opens but is refused still raises.
std::optional<std::string> TryFileToString(const std::string& fileName, uint64_t maxSize = kDefaultReadLimit);

// A small file that another process handed over by name (a token file named in a local service's
// reply). The name is not trusted: Read opens it without following a link and takes only a regular
// file owned by this process's user or by root, of at most maxSize bytes; nothing, with the file
// untouched, when it is missing or refused. Remove deletes it once the caller has checked what it
// holds, and only while the name still names the file that was read.
class HandedOverFile {
 public:
  static std::optional<HandedOverFile> Read(const std::string& fileName, uint64_t maxSize);
  const std::string& Content() const { return content_; }
  void Remove() const;

 private:
  std::string fileName_, content_;
  uint64_t device_ = 0, inode_ = 0;
};

// Creates or truncates the file and writes content; with append, adds at the end of an existing file.
void StringToFile(const std::string& fileName, std::string_view content, bool append = false);

// Replaces the content of a file that holds a secret (a private key): the file is made readable
// by its owner only, whether it is new or not, before any byte is written. A link in its place is
// refused, not followed. With flush, the content is on the disk when it returns.
void WriteSecretFile(const std::string& fileName, std::string_view content, bool flush = false);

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
