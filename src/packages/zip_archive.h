// Zip archives over libzip: a reader of entries and a writer that commits through a temporary
// file renamed over the target, so a failed or cancelled write leaves the former file intact.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/unique_fd.h"
#include "common/file_version.h"

struct zip;

namespace rz::packages {

// Errors of the zip layer carry libzip's own text.
class EZipError : public EPelkException {
 public:
  using EPelkException::EPelkException;
};

struct ZipEntryInfo {
  std::string name;
  uint64_t size = 0;
  uint64_t compressedSize = 0;
  uint16_t method = 0;
  time_t mtime = 0;
  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

class ZipReader {
 public:
  // Raises EZipError when the file is missing or is not a zip archive. The file is opened once:
  // whatever the path holds later, this reader and those Reopen makes read the file opened, and
  // a writer made from them can tell whether anything wrote to it since (Opened()).
  static ZipReader OpenFile(const std::string& path);
  // Reads an archive held in memory; the bytes are copied, so `data` may go.
  static ZipReader OpenMemory(std::string_view data);

  // Another reader of the same archive, for a worker of its own: the same open file (or bytes),
  // read at offsets of its own.
  ZipReader Reopen() const;

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  uint64_t Count() const;
  std::string Name(uint64_t index) const;
  ZipEntryInfo Stat(uint64_t index) const;
  // The index of the entry unpacked under `name` (UnpackedEntryName), the case of ASCII letters
  // ignored; -1 when absent. Raises EZipError when two entries answer to the name.
  int64_t Locate(std::string_view name) const;
  // Feeds the entry's content to `sink` in pieces; libzip checks the CRC at the end.
  void Stream(uint64_t index, const std::function<void(const char* data, size_t size)>& sink) const;
  // The whole content, or empty when the entry is larger than `limit` (or empty).
  std::string Read(uint64_t index, uint64_t limit = uint64_t{256} << 20) const;

  zip* Handle() const { return zip_; }
  // The archive's file, or "" for one read from memory.
  const std::string& Path() const { return path_; }
  // The file opened, or -1 for an archive read from memory.
  int Descriptor() const { return file_ ? file_->Get() : -1; }
  // The file as it was opened, before anything was read from it.
  const FileVersion& Opened() const { return opened_; }

 private:
  friend class ZipWriter;
  ZipReader(zip* archive, std::string path, std::shared_ptr<std::string> memory, std::shared_ptr<const UniqueFd> file,
            const FileVersion& opened);
  zip* zip_ = nullptr;
  std::string path_;
  std::shared_ptr<std::string> memory_;
  std::shared_ptr<const UniqueFd> file_;
  FileVersion opened_;
};

// How a writer reports its progress while it commits: `progress` gets the share done (0 to 1),
// `canceled` is asked as the work goes on and stops it when it answers true.
struct ZipProgressHooks {
  std::function<void(double share)> progress;
  std::function<bool()> canceled;
};

class ZipWriter {
 public:
  // A new archive at `path`; an existing file there is replaced when the writer commits. With
  // `md5`, the MD5 of the written file is computed as it is written (see Md5()).
  static ZipWriter Create(const std::string& path, bool md5 = false);
  // The archive at `path` with the entries unpacked under one of `dropNames` (ASCII case
  // ignored) removed; the others keep their stored data. A missing file starts a new archive.
  // With `read`, a reader of the file at `path`, the entries are those `read` lists, copied from
  // the file it opened, whatever the path holds by now. Either way the commit refuses to replace
  // another file than the one read, or that file once anything wrote to it since it was read
  // (since `read` opened it): what the new archive keeps of it is what was read.
  static ZipWriter OpenExisting(const std::string& path, const std::vector<std::string>& dropNames,
                                bool md5 = false, const ZipReader* read = nullptr);
  // An archive built in memory; Commit() then hands back its bytes through TakeBytes().
  static ZipWriter InMemory();

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // discards what was not committed

  // A file read at commit time: stored, or deflated at `level` (files under 256 bytes are stored).
  void AddFile(const std::string& name, const std::string& path, bool store, int level = 6);
  // Bytes from memory, deflated at `level` unless short (255 bytes or less) or already compressed.
  // A time of 0 means now.
  void AddBytes(const std::string& name, std::string data, time_t mtime = 0, int level = 6);
  void AddFolder(const std::string& name);  // `name` ends with "/"
  // Copies the entry with its compressed data unchanged.
  void CopyEntry(const ZipReader& source, uint64_t index);
  // Entries that this writer keeps from an existing archive, by index, names as stored.
  uint64_t Count() const;
  std::string Name(uint64_t index) const;
  void Delete(uint64_t index);

  void SetProgressHooks(ZipProgressHooks hooks);
  // Writes the archive; raises EPelkException "Canceled by user" when the hooks cancelled it and
  // EZipError on any other failure, the former file being left as it was either way.
  void Commit();
  std::string TakeBytes();
  // The MD5 of the committed file, as lower-case hexadecimal, for a writer made with `md5`.
  std::string Md5() const;

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The name an entry is unpacked under (SafeZipEntryName: "\" read as "/", empty and "."
// components dropped), or its stored name when it cannot be unpacked. Lookups, exclusions and
// duplicate checks compare this name, so that "./PELK/control", "PELK\control" or
// "PELK//control" is the control wherever a package is read, signed, verified or unpacked.
std::string UnpackedEntryName(std::string_view stored);

// The stored-extension rule of package building: files whose type is already compressed.
bool IsStoredExtension(std::string_view fileName);

}  // namespace rz::packages
