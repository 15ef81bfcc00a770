// Whole-file reads and writes, file searches and zip extraction into a folder.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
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
// Raises "<what> <fileName>: <the system's reason for errno>", the form of every file error here.
[[noreturn]] void ThrowFileError(const char* what, const std::string& fileName);

// For readers that stream a file and so need no bound on its size.
constexpr uint64_t kAnyFileSize = UINT64_MAX;

// Refuses, by OpenRegularFile's rules and texts, a name that is there but is not a regular file,
// before it is handed to a library that opens it itself and would wait on a FIFO or a device
// there. A name that cannot be opened at all is left for the library to report.
void RefuseNonRegularFile(const std::string& fileName);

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
// readers to whom an absent file is an empty one. What opens but is refused still raises. When
// nothing is returned, errno tells why the open failed.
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

// Opens a file to write to, creating it (mode) when missing; `flags` may add O_APPEND, O_TRUNC or
// O_NOFOLLOW. Only a regular file (links followed unless O_NOFOLLOW) is opened, and truncated
// only once it is known to be one: a FIFO or a device is refused without waiting on it ("Cannot
// write file <name>: not a regular file"); an open failure raises "Cannot create file <name>: <reason>".
UniqueFd OpenRegularFileForWriting(const std::string& fileName, int flags, unsigned mode);

// Creates or truncates the file and writes content; with append, adds at the end of an existing file.
void StringToFile(const std::string& fileName, std::string_view content, bool append = false);

// Replaces a file that holds a secret (a private key) through an AtomicFileWriter that refuses
// a link: the new file is readable by its owner only from its first byte, whatever the mode of
// the file it replaces, and is on the disk when it returns.
void WriteSecretFile(const std::string& fileName, std::string_view content);

// What WriteFileAtomically does with a symbolic link where the file goes.
enum class ExistingLink {
  kFollow,  // replace the file it names (the program's own files: settings, configurations)
  kRefuse,  // raise: a caller's folder, where a link would make us replace a file elsewhere
  kReplace,  // the new file takes the link's place, as a new file (a new archive where a link was)
};

// The name of the new file a writer of ours puts beside `leaf` before it is renamed over it:
// ".<leaf>.<12 random lower-case hexadecimal digits>.tmp", the leaf cut to its first 237 bytes
// when longer (so that the name fits in 255). Every writer that writes aside names its file by
// this one rule, but for a download's "<name>.part", whose name is how a later call resumes it
// and how another process sees the download under way. One shape is why a signer can find, in
// the folder that only its writers write, what a killed run of theirs left and remove it, and why
// an observer can tell a file on its way in. No walk leaves such a name out: elsewhere it is a
// host's file like any other, signed and checked.
std::string AsideFileName(std::string_view leaf);
// The leaf that `name` (one name, not a path) was put beside when it has exactly the shape
// AsideFileName gives; "" when it has not.
std::string_view AsideFileLeaf(std::string_view name);
inline bool IsAsideFileName(std::string_view name) { return !AsideFileLeaf(name).empty(); }

// The one safe writer: a new file beside `fileName`, renamed over it by Commit, so that readers
// see the old or the new content, never a part, and a failure before Commit leaves whatever was
// at fileName untouched (the new file is removed when the writer goes uncommitted). The new file
// is named by AsideFileName. The mode, owner and group of an existing file are kept (owner and
// group as far as the process may give them: always as root, else only its own user and groups);
// new files: newFileMode less the umask. Anything but a regular file in the way (a folder, a FIFO,
// a device) is refused at construction: "Cannot write file <name>: not a regular file", and so is
// a link with ExistingLink::kRefuse. The folder is held open from construction to Commit, so the
// file lands in the folder that was checked. Every file of ours written aside and renamed into
// place goes through it (content by Write, a stream of any length into Fd(), a copy by CopyFrom,
// and a file written aside beforehand, a download's ".part" or a repository's index downloaded
// aside, taken over whole; CommitNew puts in place a file that must replace none), but for an
// entry the zip extractor unpacks: it takes the archive's mode whatever it replaces, and is not
// flushed one by one, which would make an extraction of thousands of entries wait for each.
class AtomicFileWriter {
 public:
  AtomicFileWriter(const std::string& fileName, ExistingLink link, unsigned newFileMode = 0644);
  // Takes over the regular file `asideLeaf` of fileName's folder (links refused) as the new file,
  // to put it in place by the same rules. The writer never removes it: when it goes uncommitted,
  // what becomes of it (kept to be resumed, or removed) is its maker's choice.
  struct WrittenAside {
    std::string asideLeaf;
  };
  AtomicFileWriter(const std::string& fileName, ExistingLink link, WrittenAside aside);
  // A file of a caller's folder: `rel` below `root`, every folder of rel reached without
  // following a link (root itself may be one: the caller named it) and the file itself refused
  // when it is a link. The folders must exist; a link or a file among them is refused with
  // "Cannot write file <root/rel>: a link or a file is in its path", a ".." in rel with "...: its
  // name leaves the folder".
  AtomicFileWriter(const std::string& root, std::string_view rel, unsigned newFileMode = 0644);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The new file, for writers that seek or patch in place.
  int Fd() const noexcept { return fd_.Get(); }
  // The file holds a secret: it stays readable by its owner only, whatever the mode of the file it
  // replaces.
  void KeepOwnerOnly();
  void Write(std::string_view content);
  // Appends the regular file open on `source`, from its offset to the end a read finds, whatever
  // size a stat reported (a /proc or /sys file reports none or a page); sourceName names it in
  // errors.
  void CopyFrom(int source, const std::string& sourceName);
  // Flushes the new file to the disk, gives it the old file's mode and owner and closes it: every
  // step of Commit that can fail but the rename. Writers that replace several files together
  // flush them all before they rename the first.
  void Flush();
  // Flushes the new file (unless Flush did) and renames it into place.
  void Commit();
  // Instead of Commit, for a file that must replace none (a secret that several processes may
  // create at once: the first one stays): flushes the new file, without taking anything of a file
  // at fileName, and links it into place when the name is free. False, the new file removed, when
  // another file has the name.
  bool CommitNew();
  // Before Commit: Commit keeps the file it replaces, by a second name (a hard link) beside it,
  // until the writer goes, so that Withdraw can put it back. Commit raises, replacing nothing,
  // when it cannot be kept.
  void KeepReplacedFile() { keepReplaced_ = true; }
  // Takes the committed file away again, from the folder it was written to, when the name still
  // holds that file: the file it replaced comes back when KeepReplacedFile kept it, else the name
  // goes. True when the name no longer holds the committed file.
  bool Withdraw();

 private:
  // The folder of fileName (of the file a link names, with kFollow) and the file's leaf there.
  void OpenFolderOf(ExistingLink link);
  // Opens the new file beside leaf_ in folder_, refusing what is in the way.
  void Open(unsigned newFileMode, ExistingLink link);
  // Notes what is at leaf_ now, refusing what the writer may not replace.
  void CheckExisting(ExistingLink link);
  std::string fileName_, leaf_, temporary_;
  UniqueFd folder_;
  bool adopted_ = false;  // the new file is a WrittenAside's: never removed here
  bool exists_ = false;
  bool ownerOnly_ = false;
  unsigned existingMode_ = 0, existingUid_ = 0, existingGid_ = 0;
  UniqueFd fd_;
  bool flushed_ = false;
  bool committed_ = false;
  bool keepReplaced_ = false;
  std::string replaced_;  // the second name of the replaced file, while it is kept
  dev_t committedDevice_ = 0;
  ino_t committedInode_ = 0;
};

// The whole content through an AtomicFileWriter.
void WriteFileAtomically(const std::string& fileName, std::string_view content,
                         ExistingLink link = ExistingLink::kFollow);
// The whole content into rel below a caller's folder root, by AtomicFileWriter's rules for one.
void WriteFileBelow(const std::string& root, std::string_view rel, std::string_view content);

// Files of a caller's folder that change together. Every new file is written and flushed beside
// its name before the first is renamed into place, so that a refusal (a link, a FIFO), a write
// error or a full disk leaves each of them as it was. The renames then follow in the order
// given: a rename that fails after others leaves those before it replaced, so the caller orders
// them by what a folder stopped half way should show.
struct FileBelow {
  std::string_view rel;
  std::string_view content;
};
void WriteFilesBelow(const std::string& root, std::initializer_list<FileBelow> files);

// The folder rel below root, every folder of rel opened without following a link (root itself
// may be one). An invalid descriptor, errno set, when one is missing, is a link (ELOOP) or is no
// folder (ENOTDIR), or when rel climbs with ".." (EINVAL). Empty components and "." are skipped.
UniqueFd OpenFolderBelow(const std::string& root, std::string_view rel);
// The folder that holds the file rel below root, opened as OpenFolderBelow opens it; `leaf`
// receives the file's own name (rel's last component).
UniqueFd OpenParentBelow(const std::string& root, std::string_view rel, std::string& leaf);

// The entries of one folder in the order the folder yields them, "." and ".." skipped. The
// folder is closed when the listing goes, a throw between two entries included.
class DirectoryListing {
 public:
  explicit DirectoryListing(const std::string& path);
  // A listing of the folder open at `folderFd`, which stays the caller's.
  explicit DirectoryListing(int folderFd);
  explicit operator bool() const { return folder_ != nullptr; }
  // The folder's own descriptor, for the *at calls on its entries.
  int Fd() const { return dirfd(folder_.get()); }
  // The next entry; null after the last one (or when a read fails).
  const dirent* Next();

 private:
  struct Closer {
    void operator()(DIR* folder) const { closedir(folder); }
  };
  std::unique_ptr<DIR, Closer> folder_;
};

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

// An account's name and home folder as the password database gives them; nothing when the
// account has no entry there.
struct AccountEntry {
  std::string name, home;
};
std::optional<AccountEntry> LookUpAccount(uid_t uid);

// The home folder: $HOME, else the password database's entry, else "/".
std::string HomeDir();

// The running program's file name without folder and extension.
std::string ApplicationName();

// Executables carry no version resource on Linux: always empty.
std::string GetFileVersionText(const std::string& fileName = {});

}  // namespace rz
