// File helpers over POSIX calls: whole-file reads, atomic replacement, searches.
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/base_dir.h"
#include "common/exceptions.h"
#include "common/paths.h"
#include "common/random_text.h"
#include "common/text/c_locale.h"
#include "common/unique_fd.h"
#include "common/zip/zip_extract.h"

namespace rz {
namespace {

void WriteAll(int fd, std::string_view content, const std::string& fileName) {
  while (!content.empty()) {
    ssize_t written = write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot write file", fileName);
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
}

// Folders first are needed for recursion whatever the filter, so the type test is separate.
bool IsDirectoryEntry(int dirFd, const dirent* entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat info {};
  return fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularEntry(int dirFd, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  struct stat info {};
  return fstatat(dirFd, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
}

EPelkException TooLarge(const std::string& fileName, uint64_t maxSize) {
  return EPelkException("Cannot read file " + fileName + ": larger than " + std::to_string(maxSize) + " bytes");
}

// O_NONBLOCK: opening a FIFO must not wait for a writer, nor a device for its carrier.
UniqueFd OpenForReading(const std::string& fileName) {
  return UniqueFd(open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// The type and size are those of the descriptor opened, not of whatever the name holds later.
UniqueFd RequireRegular(UniqueFd fd, const std::string& fileName, uint64_t maxSize, uint64_t* size) {
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0) ThrowFileError("Cannot read file", fileName);
  if (!S_ISREG(info.st_mode)) throw EPelkException("Cannot read file " + fileName + ": not a regular file");
  if (static_cast<uint64_t>(info.st_size) > maxSize) throw TooLarge(fileName, maxSize);
  int flags = fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  if (size) *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

// Reads a descriptor that RequireRegular accepted as holding `size` bytes.
std::string ReadBounded(UniqueFd fd, uint64_t size, const std::string& fileName, uint64_t maxSize) {
  // One byte more than the size found: a file that grew since is noticed without a second pass,
  // and the reads never go past maxSize + 1 whatever the file does meanwhile.
  std::string content(static_cast<size_t>(size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > maxSize) throw TooLarge(fileName, maxSize);
      content.resize(static_cast<size_t>(std::min<uint64_t>(maxSize + 1, std::max<uint64_t>(used * 2, 65536))));
    }
    ssize_t got = read(fd.Get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      content.resize(used);
      ThrowFileError("Cannot read file", fileName);
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  if (used > maxSize) throw TooLarge(fileName, maxSize);
  content.resize(used);
  return content;
}

}  // namespace

void ThrowFileError(const char* what, const std::string& fileName) {
  throw EPelkException(std::string(what) + " " + fileName + ": " + std::strerror(errno));
}

UniqueFd OpenRegularFile(const std::string& fileName, uint64_t maxSize, uint64_t* size) {
  UniqueFd fd = OpenForReading(fileName);
  if (!fd) ThrowFileError("Cannot open file", fileName);
  return RequireRegular(std::move(fd), fileName, maxSize, size);
}

UniqueFd TryOpenRegularFile(const std::string& fileName, uint64_t maxSize, uint64_t* size) {
  UniqueFd fd = OpenForReading(fileName);
  if (!fd) return fd;
  return RequireRegular(std::move(fd), fileName, maxSize, size);
}

void RefuseNonRegularFile(const std::string& fileName) { TryOpenRegularFile(fileName, kAnyFileSize); }

FileReader::FileReader(const std::string& fileName, uint64_t maxSize)
    : fileName_(fileName), maxSize_(maxSize), fd_(OpenRegularFile(fileName, maxSize, &size_)) {}

size_t FileReader::ReadAppend(std::string& out, size_t count) {
  // No more room than the rest of the file asks for (a small file costs no large buffer), but
  // enough to notice the end, or a file that grew since it was opened.
  count = static_cast<size_t>(std::min<uint64_t>(count, std::max<uint64_t>(size_ - std::min(read_, size_), 4096)));
  size_t used = out.size();
  out.resize(used + count);
  for (;;) {
    ssize_t got = read(fd_.Get(), out.data() + used, count);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.resize(used);
      ThrowFileError("Cannot read file", fileName_);
    }
    out.resize(used + static_cast<size_t>(got));
    read_ += static_cast<uint64_t>(got);
    if (read_ > maxSize_) throw TooLarge(fileName_, maxSize_);
    return static_cast<size_t>(got);
  }
}

std::optional<std::string> TryFileToString(const std::string& fileName, uint64_t maxSize) {
  maxSize = std::min<uint64_t>(maxSize, std::numeric_limits<size_t>::max() / 2);
  uint64_t size = 0;
  UniqueFd fd = TryOpenRegularFile(fileName, maxSize, &size);
  if (!fd) return std::nullopt;
  return ReadBounded(std::move(fd), size, fileName, maxSize);
}

std::string FileToString(const std::string& fileName, uint64_t maxSize) {
  std::optional<std::string> content = TryFileToString(fileName, maxSize);
  if (!content) ThrowFileError("Cannot open file", fileName);  // errno is still the open's
  return std::move(*content);
}

std::optional<HandedOverFile> HandedOverFile::Read(const std::string& fileName, uint64_t maxSize) {
  UniqueFd fd(open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > maxSize ||
      (info.st_uid != geteuid() && info.st_uid != 0))
    return std::nullopt;
  HandedOverFile file;
  try {
    file.content_ = ReadBounded(std::move(fd), static_cast<uint64_t>(info.st_size), fileName, maxSize);
  } catch (const EPelkException&) {
    return std::nullopt;
  }
  file.fileName_ = fileName;
  file.device_ = info.st_dev;
  file.inode_ = info.st_ino;
  return file;
}

void HandedOverFile::Remove() const {
  // The name may have been pointed elsewhere since it was opened: delete only what was read.
  struct stat now {};
  if (lstat(fileName_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) unlink(fileName_.c_str());
}

UniqueFd OpenRegularFileForWriting(const std::string& fileName, int flags, unsigned mode) {
  // O_NONBLOCK: opening a FIFO must not wait for a reader; O_TRUNC waits for the type check.
  int openFlags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & (O_APPEND | O_NOFOLLOW));
  UniqueFd fd(open(fileName.c_str(), openFlags, static_cast<mode_t>(mode)));
  struct stat info {};
  // ENXIO: a FIFO with no reader, a socket or a device without its driver.
  if (!fd && errno != ENXIO) ThrowFileError("Cannot create file", fileName);
  if (fd && fstat(fd.Get(), &info) != 0) ThrowFileError("Cannot write file", fileName);
  if (!fd || !S_ISREG(info.st_mode)) throw EPelkException("Cannot write file " + fileName + ": not a regular file");
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) && ftruncate(fd.Get(), 0) != 0) ThrowFileError("Cannot write file", fileName);
  return fd;
}

void StringToFile(const std::string& fileName, std::string_view content, bool append) {
  UniqueFd fd = OpenRegularFileForWriting(fileName, append ? O_APPEND : 0, 0644);
  // Other writers are kept out while we write, as the callers expect; the file is emptied only
  // once we hold it.
  flock(fd.Get(), LOCK_EX);
  if (!append && ftruncate(fd.Get(), 0) != 0) ThrowFileError("Cannot write file", fileName);
  WriteAll(fd.Get(), content, fileName);
}

UniqueFd OpenFolderBelow(const std::string& root, std::string_view rel) {
  UniqueFd folder(open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t start = 0;
  while (folder && start <= rel.size()) {
    size_t end = std::min(rel.find('/', start), rel.size());
    std::string part(rel.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    folder.Reset(openat(folder.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

UniqueFd OpenParentBelow(const std::string& root, std::string_view rel, std::string& leaf) {
  size_t slash = rel.rfind('/');
  leaf = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  return OpenFolderBelow(root, rel.substr(0, slash == std::string_view::npos ? 0 : slash));
}

std::string AsideFileName(std::string_view leaf) {
  // A leaf near the longest name a folder holds is cut, so that the new file can still be made.
  constexpr size_t kRoom = NAME_MAX - (1 + 1 + 12 + 4);
  return "." + std::string(leaf.substr(0, kRoom)) + "." + RandomHex(6) + ".tmp";
}

std::string_view AsideFileLeaf(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kDigits = 12;  // RandomHex(6)
  // A dot, a leaf of at least one character, a dot, the digits, the suffix.
  if (name.size() < 3 + kDigits + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return {};
  size_t dot = name.size() - kSuffix.size() - kDigits - 1;
  std::string_view digits = name.substr(dot + 1, kDigits);
  if (name[dot] != '.' || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return {};
  return name.substr(1, dot - 1);
}

AtomicFileWriter::AtomicFileWriter(const std::string& fileName, ExistingLink link, unsigned newFileMode)
    : fileName_(fileName) {
  OpenFolderOf(link);
  Open(newFileMode, link);
}

AtomicFileWriter::AtomicFileWriter(const std::string& fileName, ExistingLink link, WrittenAside aside)
    : fileName_(fileName), temporary_(std::move(aside.asideLeaf)), adopted_(true) {
  OpenFolderOf(link);
  CheckExisting(link);
  // Non-blocking: a FIFO in the aside file's place must not hang the open.
  fd_.Reset(openat(folder_.Get(), temporary_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string asidePath = MakePath({ExtractFileDir(fileName_), temporary_});
  struct stat info {};
  if (!fd_ || fstat(fd_.Get(), &info) != 0) ThrowFileError("Cannot open file", asidePath);
  if (!S_ISREG(info.st_mode)) throw EPelkException("Cannot read file " + asidePath + ": not a regular file");
  fcntl(fd_.Get(), F_SETFL, fcntl(fd_.Get(), F_GETFL) & ~O_NONBLOCK);
}

void AtomicFileWriter::OpenFolderOf(ExistingLink link) {
  std::string target = fileName_;
  char resolved[PATH_MAX];
  if (link == ExistingLink::kFollow && realpath(fileName_.c_str(), resolved)) target = resolved;
  std::string folder = ExtractFileDir(target);
  leaf_ = folder.empty() ? target : target.substr(folder.size() + (folder == "/" ? 0 : 1));
  folder_.Reset(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) ThrowFileError("Cannot create file", fileName_);
}

AtomicFileWriter::AtomicFileWriter(const std::string& root, std::string_view rel, unsigned newFileMode)
    : fileName_(MakePath({root, rel})) {
  folder_ = OpenParentBelow(root, rel, leaf_);
  if (!folder_ && (errno == ELOOP || errno == ENOTDIR))
    throw EPelkException("Cannot write file " + fileName_ + ": a link or a file is in its path");
  if (!folder_ && errno == EINVAL) throw EPelkException("Cannot write file " + fileName_ + ": its name leaves the folder");
  if (!folder_) ThrowFileError("Cannot create file", fileName_);
  Open(newFileMode, ExistingLink::kRefuse);
}

void AtomicFileWriter::CheckExisting(ExistingLink link) {
  if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
    throw EPelkException("Cannot write file " + fileName_ + ": not a regular file");
  struct stat existing {};
  exists_ = fstatat(folder_.Get(), leaf_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists_ && S_ISLNK(existing.st_mode) && link == ExistingLink::kReplace) exists_ = false;
  // The rename would put a plain file in place of a device or a FIFO, or of the link itself.
  if (exists_ && !S_ISREG(existing.st_mode))
    throw EPelkException("Cannot write file " + fileName_ + ": not a regular file");
  existingMode_ = existing.st_mode & 07777;
  existingUid_ = existing.st_uid;
  existingGid_ = existing.st_gid;
}

void AtomicFileWriter::Open(unsigned newFileMode, ExistingLink link) {
  CheckExisting(link);
  temporary_ = AsideFileName(leaf_);
  fd_.Reset(openat(folder_.Get(), temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   exists_ ? 0600 : static_cast<mode_t>(newFileMode)));
  if (!fd_) ThrowFileError("Cannot create file", fileName_);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!folder_) return;
  if (committed_) {
    if (!replaced_.empty()) unlinkat(folder_.Get(), replaced_.c_str(), 0);
    return;
  }
  fd_.Reset();
  if (!adopted_) unlinkat(folder_.Get(), temporary_.c_str(), 0);
}

void AtomicFileWriter::Write(std::string_view content) { WriteAll(fd_.Get(), content, fileName_); }

void AtomicFileWriter::CopyFrom(int source, const std::string& sourceName) {
  struct stat info {};
  if (fstat(source, &info) != 0) ThrowFileError("Cannot read file", sourceName);
  if (!S_ISREG(info.st_mode)) throw EPelkException("Cannot read file " + sourceName + ": not a regular file");
  // The size a stat gives is no length: /proc and /sys report 0 or a page whatever they hold, so
  // the copy goes on until a read finds the end. A file that keeps growing is copied as far as
  // its end when the copy gets there; the copy cannot outgrow the disk it fills.
  // In the kernel where the file systems allow it (no copy through our memory, a shared extent
  // where they can), else through a buffer.
  bool inKernel = true;
  std::unique_ptr<char[]> buffer;
  constexpr size_t kPiece = size_t{1} << 20;
  for (;;) {
    if (inKernel) {
      ssize_t got = copy_file_range(source, nullptr, fd_.Get(), nullptr, size_t{1} << 30, 0);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      // The end found in the kernel is confirmed by a read: some kernels copy nothing, and say
      // nothing, from the files that the kernel itself generates.
      if (got == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        inKernel = false;
        continue;
      }
      ThrowFileError("Cannot write file", fileName_);
    }
    if (!buffer) buffer.reset(new char[kPiece]);
    ssize_t got = read(source, buffer.get(), kPiece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowFileError("Cannot read file", sourceName);
    if (got == 0) return;
    WriteAll(fd_.Get(), std::string_view(buffer.get(), static_cast<size_t>(got)), fileName_);
  }
}

void AtomicFileWriter::KeepOwnerOnly() {
  ownerOnly_ = true;
  if (fchmod(fd_.Get(), 0600) != 0) ThrowFileError("Cannot protect file", fileName_);
}

void AtomicFileWriter::Flush() {
  if (flushed_) return;
  if (exists_) {
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits. A process
    // that may not give the file away may still give it the former group, when it is one of its own.
    if (fchown(fd_.Get(), existingUid_, existingGid_) != 0) {
      if (fchown(fd_.Get(), static_cast<uid_t>(-1), existingGid_) != 0) { /* not ours to give away */ }
    }
    if (!ownerOnly_) fchmod(fd_.Get(), existingMode_);
  }
  if (fsync(fd_.Get()) != 0) ThrowFileError("Cannot write file", fileName_);
  struct stat written {};
  if (fstat(fd_.Get(), &written) != 0) ThrowFileError("Cannot write file", fileName_);
  committedDevice_ = written.st_dev;
  committedInode_ = written.st_ino;
  if (!fd_.Close()) ThrowFileError("Cannot write file", fileName_);
  flushed_ = true;
}

void AtomicFileWriter::Commit() {
  Flush();
  if (keepReplaced_ && exists_) {
    // A second name of the file about to be replaced, for Withdraw to rename back: no copy, no
    // space needed, and the way back is one rename.
    for (int attempt = 0; replaced_.empty(); ++attempt) {
      std::string name = AsideFileName(leaf_);
      if (linkat(folder_.Get(), leaf_.c_str(), folder_.Get(), name.c_str(), 0) == 0) {
        replaced_ = std::move(name);
      } else if (errno == ENOENT) {
        break;  // gone meanwhile: nothing to put back
      } else if (errno != EEXIST || attempt == 10) {
        ThrowFileError("Cannot keep file", fileName_);
      }
    }
  }
  if (renameat(folder_.Get(), temporary_.c_str(), folder_.Get(), leaf_.c_str()) != 0) {
    int code = errno;
    if (!replaced_.empty()) unlinkat(folder_.Get(), replaced_.c_str(), 0);
    replaced_.clear();
    errno = code;
    ThrowFileError("Cannot replace file", fileName_);
  }
  committed_ = true;
}

bool AtomicFileWriter::CommitNew() {
  exists_ = false;  // it replaces nothing, so it takes nothing of a file at the name
  Flush();
  if (linkat(folder_.Get(), temporary_.c_str(), folder_.Get(), leaf_.c_str(), 0) != 0) {
    if (errno != EEXIST) ThrowFileError("Cannot create file", fileName_);
    if (!adopted_) unlinkat(folder_.Get(), temporary_.c_str(), 0);
    return false;
  }
  committed_ = true;
  if (!adopted_) unlinkat(folder_.Get(), temporary_.c_str(), 0);
  return true;
}

bool AtomicFileWriter::Withdraw() {
  if (!committed_) return true;
  struct stat now {};
  if (fstatat(folder_.Get(), leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Another file has taken the name since: it is not ours to remove.
  if (now.st_dev != committedDevice_ || now.st_ino != committedInode_) return true;
  if (!replaced_.empty()) {
    if (renameat(folder_.Get(), replaced_.c_str(), folder_.Get(), leaf_.c_str()) != 0) return false;
    replaced_.clear();
    return true;
  }
  return unlinkat(folder_.Get(), leaf_.c_str(), 0) == 0 || errno == ENOENT;
}

DirectoryListing::DirectoryListing(const std::string& path) : folder_(opendir(path.c_str())) {}

DirectoryListing::DirectoryListing(int folderFd) {
  // fdopendir takes over the descriptor it is given and reads from its offset: a copy, rewound.
  UniqueFd copy(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return;
  folder_.reset(fdopendir(copy.Get()));
  if (!folder_) return;
  copy.Release();
  rewinddir(folder_.get());
}

const dirent* DirectoryListing::Next() {
  if (!folder_) return nullptr;
  while (const dirent* entry = readdir(folder_.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
  return nullptr;
}

void WriteFileAtomically(const std::string& fileName, std::string_view content, ExistingLink link) {
  AtomicFileWriter writer(fileName, link);
  writer.Write(content);
  writer.Commit();
}

void WriteSecretFile(const std::string& fileName, std::string_view content) {
  AtomicFileWriter writer(fileName, ExistingLink::kRefuse, 0600);
  writer.KeepOwnerOnly();
  writer.Write(content);
  writer.Commit();
}

void WriteFileBelow(const std::string& root, std::string_view rel, std::string_view content) {
  AtomicFileWriter writer(root, rel);
  writer.Write(content);
  writer.Commit();
}

void WriteFilesBelow(const std::string& root, std::initializer_list<FileBelow> files) {
  std::vector<std::unique_ptr<AtomicFileWriter>> writers;
  writers.reserve(files.size());
  for (const FileBelow& file : files) {
    writers.push_back(std::make_unique<AtomicFileWriter>(root, file.rel));
    writers.back()->Write(file.content);
    writers.back()->Flush();
  }
  for (const std::unique_ptr<AtomicFileWriter>& writer : writers) writer->Commit();
}

namespace {

// The matches of FindFiles in one folder, and the names of its sub-folders when `folders` is
// given; false when the folder cannot be listed.
bool FindInFolder(const std::string& searched, const std::string& dir, const std::string& pattern, bool fullPath,
                  int attributes, std::vector<std::string>& result, std::vector<std::string>* folders) {
  DirectoryListing listing(searched);
  if (!listing) return false;
  int dirFd = listing.Fd();
  while (const dirent* entry = listing.Next()) {
    std::string_view name = entry->d_name;
    bool isDir = IsDirectoryEntry(dirFd, entry);
    if (isDir && folders) folders->emplace_back(name);
    bool typeMatches = attributes == kFindAnyFile || (attributes & kFindDirectory && isDir) ||
                       (attributes & kFindNormalFile && IsRegularEntry(dirFd, entry));
    if (!typeMatches || !MaskMatches(pattern, entry->d_name)) continue;
    result.push_back(fullPath && !dir.empty() ? MakePath({dir, name}) : std::string(name));
  }
  return true;
}

}  // namespace

std::vector<std::string> FindFiles(std::string dir, std::string_view mask, bool fullPath, bool recursive,
                                   int attributes) {
  std::vector<std::string> result;
  if (dir.empty() && fullPath) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) dir = cwd;
  }
  std::string searched = dir.empty() ? "/" : dir;
  std::string pattern(mask);
  if (pattern.empty() || pattern == "*.*") pattern = "*";
  // The folder is closed before its sub-folders are searched: a deep tree holds one open at a time.
  std::vector<std::string> folders;
  if (!FindInFolder(searched, dir, pattern, fullPath, attributes, result, recursive ? &folders : nullptr)) return result;
  for (const std::string& folder : folders) {
    std::vector<std::string> inner = FindFiles(MakePath({searched, folder}), mask, fullPath, true, attributes);
    result.insert(result.end(), inner.begin(), inner.end());
  }
  return result;
}

void UnzipFileToDir(const std::string& zipFile, const std::string& dir) { ExtractZip(zipFile, dir); }

std::optional<AccountEntry> LookUpAccount(uid_t uid) {
  // getpwuid_r: another thread may be looking up an account at the same time.
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return std::nullopt;
  return AccountEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (std::optional<AccountEntry> account = LookUpAccount(getuid()); account && !account->home.empty())
    return account->home;
  return "/";
}

std::string ApplicationName() {
  std::string path = ExecutablePath();
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "rizazovuraze" : name;
}

std::string GetUserAppDir(std::string_view appName) {
  return MakePath({HomeDir(), appName.empty() ? std::string_view(ApplicationName()) : appName});
}

std::string GetFileVersionText(const std::string&) { return std::string(); }

}  // namespace rz
