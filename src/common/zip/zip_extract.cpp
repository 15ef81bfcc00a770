// Zip extraction over libzip. Archives come from servers and package authors, so every name is
// checked before anything is written, and every path is opened folder by folder from the target
// with O_NOFOLLOW: nothing already on disk can redirect a write outside the target.
#include "common/zip/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "common/files.h"
#include "common/text/ascii.h"
#include "common/text/string_array.h"
#include "common/unique_fd.h"
#include "common/zip/zip_layout.h"

namespace rz {
namespace {

constexpr size_t kCopyBufferSize = size_t{1} << 20;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct PlannedEntry {
  zip_uint64_t index;
  std::string name;  // safe name, without a trailing "/"
  bool folder;
  mode_t mode;       // permission bits of a file
  time_t mtime;      // 0 when unknown
  zip_uint64_t size;
};

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Opens (creating when missing) one folder below `parent`; a link or a file in its place fails.
UniqueFd OpenOrMakeFolder(int parent, const std::string& component, const std::string& entry) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd folder(openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) return folder;
    if (errno != ENOENT) throw EZipEntryError(entry, ErrnoText(("cannot enter folder " + component).c_str()));
    if (mkdirat(parent, component.c_str(), 0755) != 0 && errno != EEXIST)
      throw EZipEntryError(entry, ErrnoText(("cannot create folder " + component).c_str()));
  }
  throw EZipEntryError(entry, "folder " + component + " vanished while being created");
}

// The folder that holds `parts` minus its last element (all of them when `all`).
UniqueFd OpenFolders(int root, const std::vector<std::string>& parts, bool all, const std::string& entry) {
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  size_t count = all ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < count; ++i) current = OpenOrMakeFolder(current.Get(), parts[i], entry);
  return current;
}

// Removes the temporary file unless the rename made it the real one.
class PendingFile {
 public:
  PendingFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!name_.empty()) unlinkat(folder_, name_.c_str(), 0);
  }
  void Commit() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

void WriteFile(zip_t* archive, const PlannedEntry& entry, int root, std::vector<char>& buffer) {
  std::vector<std::string> parts = SplitText(entry.name, '/');
  UniqueFd folder = OpenFolders(root, parts, false, entry.name);
  const std::string& leaf = parts.back();

  std::string temporary = AsideFileName(leaf);
  UniqueFd out(openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      entry.mode));
  if (!out) throw EZipEntryError(entry.name, ErrnoText("cannot create file"));
  PendingFile pending(folder.Get(), temporary);

  ZipFileHandle in(zip_fopen_index(archive, entry.index, 0));
  if (!in) throw EZipEntryError(entry.name, zip_strerror(archive));
  zip_uint64_t written = 0;
  for (;;) {
    zip_int64_t got = zip_fread(in.get(), buffer.data(), buffer.size());
    if (got < 0) throw EZipEntryError(entry.name, zip_file_strerror(in.get()));
    if (got == 0) break;
    written += static_cast<zip_uint64_t>(got);
    if (written > entry.size) throw EZipEntryError(entry.name, "entry is larger than its declared size");
    for (zip_int64_t done = 0; done < got;) {
      ssize_t n = write(out.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EZipEntryError(entry.name, ErrnoText("write failed"));
      }
      done += n;
    }
  }
  if (entry.mtime > 0) {
    timespec times[2] = {{entry.mtime, 0}, {entry.mtime, 0}};
    futimens(out.Get(), times);
  }
  if (close(out.Release()) != 0) throw EZipEntryError(entry.name, ErrnoText("write failed"));
  // Renaming replaces whatever was there (a link, a hard link to a file elsewhere) without
  // writing through it; a folder in the way makes it fail.
  if (renameat(folder.Get(), temporary.c_str(), folder.Get(), leaf.c_str()) != 0)
    throw EZipEntryError(entry.name, ErrnoText("cannot put file in place"));
  pending.Commit();
}

std::vector<PlannedEntry> PlanEntries(zip_t* archive, uint64_t maxTotalSize) {
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<PlannedEntry> plan;
  plan.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  std::unordered_set<std::string> files, folders;
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
    std::string rawName = raw ? raw : "";
    std::optional<std::string> safe = SafeZipEntryName(rawName);
    if (!safe) throw EZipEntryError(rawName, "unsafe entry name");

    PlannedEntry entry{i, *safe, false, 0644, 0, 0};
    if (entry.name.back() == '/') {
      entry.folder = true;
      entry.name.pop_back();
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) == 0) {
      if (system == ZIP_OPSYS_UNIX) {
        mode_t mode = attributes >> 16;
        mode_t type = mode & S_IFMT;
        if (type == S_IFDIR)
          entry.folder = true;
        else if (type != 0 && type != S_IFREG)
          throw EZipEntryError(rawName, "links and special files are not extracted");
        if (mode & 0777) entry.mode = (mode & 0777) | 0600;
      } else if (attributes & 0x10) {  // the DOS folder attribute
        entry.folder = true;
      }
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, i, 0, &stat) != 0) throw EZipEntryError(rawName, zip_strerror(archive));
    if (stat.valid & ZIP_STAT_MTIME) entry.mtime = stat.mtime;
    if (!entry.folder) {
      if (!(stat.valid & ZIP_STAT_SIZE)) throw EZipEntryError(rawName, "entry size unknown");
      entry.size = stat.size;
      total += stat.size;
      if (stat.size > maxTotalSize || total > maxTotalSize) throw EZipEntryError(rawName, "archive too large");
    }

    // Two entries for one file would let a reader that looks names up (a signature check) see
    // other content than the extraction writes: refuse them.
    bool clash = entry.folder ? files.contains(entry.name)
                              : files.contains(entry.name) || folders.contains(entry.name);
    if (clash) throw EZipEntryError(rawName, "duplicate entry name");
    (entry.folder ? folders : files).insert(entry.name);
    plan.push_back(std::move(entry));
  }
  return plan;
}

// What the archive's selected files take on the file system: their declared sizes (which the
// writes cannot pass), each rounded up to whole blocks.
uint64_t SpaceNeeded(const std::vector<PlannedEntry>& plan, const ZipExtractOptions& options, uint64_t blockSize) {
  uint64_t total = 0;
  blockSize = std::max<uint64_t>(blockSize, 1);
  for (const PlannedEntry& entry : plan) {
    if (entry.folder || (options.filter && !options.filter(entry.name))) continue;
    total += (entry.size + blockSize - 1) / blockSize * blockSize;
  }
  return total;
}

// Refuses, before anything is written, an archive whose files do not fit in the target's file
// system; the target may not exist yet, so its nearest existing folder is asked.
void CheckFreeSpace(const std::vector<PlannedEntry>& plan, const ZipExtractOptions& options,
                    const std::string& targetDir) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(targetDir, error).lexically_normal();
  struct statvfs info {};
  while (statvfs(folder.c_str(), &info) != 0) {
    if (!folder.has_relative_path()) return;  // nothing to ask: the writes will tell
    folder = folder.parent_path();
  }
  // The space kept for root is open to root.
  uint64_t freeBlocks = geteuid() == 0 ? info.f_bfree : info.f_bavail;
  uint64_t available = freeBlocks * info.f_frsize;
  uint64_t needed = SpaceNeeded(plan, options, info.f_frsize);
  if (needed > available)
    throw EPelkException("Not enough free space to extract into " + targetDir + ": " + std::to_string(needed) +
                         " bytes needed, " + std::to_string(available) + " available");
}

// The archive as libzip opened it, and its raw bytes for the checks libzip does not make.
std::vector<std::string> ExtractArchive(zip_t* archive, uint64_t archiveSize, const ZipByteReader& read,
                                        const std::string& targetDir, const ZipExtractOptions& options) {
  size_t directoryEntries = CheckZipEntriesDisjoint(archiveSize, read);
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(directoryEntries))
    throw EPelkException("Damaged zip archive: entry count differs from the central directory");
  std::vector<PlannedEntry> plan = PlanEntries(archive, options.maxTotalSize);
  CheckFreeSpace(plan, options, targetDir);

  std::error_code ignored;
  std::filesystem::create_directories(targetDir, ignored);
  UniqueFd root(open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw EPelkException("Cannot open folder " + targetDir + ": " + std::strerror(errno));

  std::vector<char> buffer(kCopyBufferSize);
  std::vector<std::string> written;
  uint64_t done = 0;
  for (const PlannedEntry& entry : plan) {
    if (options.filter && !options.filter(entry.folder ? entry.name + "/" : entry.name)) {
      ++done;
      continue;
    }
    if (options.junkPaths && entry.folder) {
      ++done;
      continue;
    }
    if (options.progress) options.progress(done, plan.size(), entry.name);
    if (entry.folder) {
      OpenFolders(root.Get(), SplitText(entry.name, '/'), true, entry.name);
      written.push_back(entry.name + "/");
    } else if (options.junkPaths) {
      PlannedEntry bare = entry;
      bare.name = SplitText(entry.name, '/').back();
      try {
        WriteFile(archive, bare, root.Get(), buffer);
      } catch (const EZipEntryError& failure) {
        throw EZipEntryError(entry.name, failure.Detail());
      }
      written.push_back(bare.name);
    } else {
      WriteFile(archive, entry, root.Get(), buffer);
      written.push_back(entry.name);
    }
    ++done;
  }
  if (options.progress) options.progress(plan.size(), plan.size(), std::string());
  return written;
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::optional<std::string> SafeZipEntryName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string unified(name);
  for (char& c : unified) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == '\\') c = '/';
  }
  if (unified.front() == '/') return std::nullopt;

  std::string safe;
  for (const std::string& part : SplitText(unified, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!safe.empty()) safe += '/';
    safe += part;
  }
  // A drive letter is refused wherever "." components put it ("./C:x" too).
  bool driveLetter = safe.size() >= 2 && safe[1] == ':' && IsAsciiAlpha(safe[0]);
  if (safe.empty() || driveLetter) return std::nullopt;
  if (unified.back() == '/') safe += '/';
  return safe;
}

zip_t* OpenZipDescriptor(int fd, int* code) {
  UniqueFd forLibzip(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!forLibzip) {
    *code = ZIP_ER_OPEN;
    return nullptr;
  }
  zip_t* archive = zip_fdopen(forLibzip.Get(), ZIP_RDONLY, code);
  if (archive) forLibzip.Release();  // libzip owns it now
  return archive;
}

std::vector<std::string> ExtractZip(const std::string& zipFile, const std::string& targetDir,
                                    const ZipExtractOptions& options) {
  // A FIFO or a device given as the archive is refused here, where libzip would wait on it.
  uint64_t size = 0;
  UniqueFd fd = OpenRegularFile(zipFile, kAnyFileSize, &size);
  int code = 0;
  ZipHandle archive(OpenZipDescriptor(fd.Get(), &code));
  if (!archive) throw EPelkException("Cannot open zip file " + zipFile + ": " + ZipErrorText(code));
  auto read = [&fd](uint64_t offset, size_t length, char* out) {
    while (length > 0) {
      ssize_t got = pread(fd.Get(), out, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got, length -= static_cast<size_t>(got), offset += static_cast<uint64_t>(got);
    }
    return true;
  };
  return ExtractArchive(archive.get(), size, read, targetDir, options);
}

std::vector<std::string> ExtractZipBuffer(std::string_view zipData, const std::string& targetDir,
                                          const ZipExtractOptions& options) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zipData.data(), zipData.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EPelkException("Cannot read zip data: " + text);
  }
  ZipHandle archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw EPelkException("Cannot read zip data: " + text);
  }
  zip_error_fini(&error);
  auto read = [zipData](uint64_t offset, size_t length, char* out) {
    if (offset > zipData.size() || length > zipData.size() - offset) return false;
    std::memcpy(out, zipData.data() + offset, length);
    return true;
  };
  return ExtractArchive(archive.get(), zipData.size(), read, targetDir, options);
}

}  // namespace rz
