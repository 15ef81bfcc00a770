// Zip archives over libzip. libzip writes everything when the archive is closed, through a
// temporary file in the target's folder that is renamed over it: the commit is all or nothing.
#include "packages/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <utility>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/forced_unwind.h"
#include "common/text/ascii.h"
#include "common/zip/zip_extract.h"
#include "crypto/digest.h"
#include "packages/deflate_pipeline.h"
#include "packages/zip_file_target.h"
#include "packages/zip_read_source.h"

namespace rz::packages {
namespace {

std::string ErrorText(zip_error_t* error) {
  // A null text from libzip is replaced with a fixed one, so the result can always be
  // concatenated.
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown zip error";
}

// This turns a bare libzip error code, such as an open failure, into libzip's message through a
// temporary error object that is finalised before returning.
std::string OpenErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = ErrorText(&error);
  zip_error_fini(&error);
  return text;
}

std::string ArchiveErrorText(zip_t* archive) { return ErrorText(zip_get_error(archive)); }

// What a failed libzip call tells: the exception the target source kept when there is one (libzip
// itself has only an internal-error code for it), else libzip's own text.
std::string FailureText(std::exception_ptr& kept, zip_error_t* error) {
  // The kept exception is exchanged out, so it is reported once and a later failure is not blamed
  // on it. It is rethrown only to read its message, with a fixed text for bad_alloc. When that
  // gives no text, libzip's own is used.
  if (!kept) return ErrorText(error);
  std::exception_ptr failure = std::exchange(kept, nullptr);
  return CatchAllButForcedUnwind(
      [&failure]() -> std::string {
        try {
          std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
          return "out of memory";
        } catch (const std::exception& e) {
          return std::string(MessageOf(e));
        }
      },
      [error] { return ErrorText(error); });
}

// The archive at `path` for writing; `md5`, when not null, gets the new file's MD5 on commit, and
// `failure` any exception the target source meets.
zip_t* OpenTarget(const std::string& path, FormerFile former, int flags, std::string* md5,
                  std::exception_ptr* failure, const std::string& message) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateZipFileTarget(path, std::move(former), md5, failure, &error);
  zip_t* archive = source ? zip_open_from_source(source, flags, &error) : nullptr;
  if (!archive) {
    // On a failed open libzip leaves the source with the caller, so it is freed here. On success
    // the archive owns it.
    if (source) zip_source_free(source);
    // The target source's own exception, when it kept one, wins over libzip's generic text.
    std::string text = FailureText(*failure, &error);
    zip_error_fini(&error);
    throw EZipError(message + path + ": " + text);
  }
  zip_error_fini(&error);
  return archive;
}

// A read-only archive over the source `make` gives; raises EZipError with `message` and libzip's
// text when it is no archive.
template <class MakeSource>
zip_t* OpenForReading(MakeSource make, const std::string& message) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = make(&error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    std::string text = ErrorText(&error);
    zip_error_fini(&error);
    throw EZipError(message + text);
  }
  zip_error_fini(&error);
  return archive;
}

// Content that a deflate pass would not shrink: the signatures of common compressed formats.
bool LooksCompressed(std::string_view data) {
  static constexpr std::string_view kMagics[] = {
      std::string_view("\x89PNG", 4),         std::string_view("PK\x03\x04", 4), std::string_view("\x1f\x8b", 2),
      std::string_view("\xff\xd8\xff", 3),    std::string_view("7z\xbc\xaf", 4), std::string_view("BZh", 3),
      std::string_view("\xfd" "7zXZ\x00", 6), std::string_view("\x28\xb5\x2f\xfd", 4),
  };
  // A prefix compare: data shorter than a signature yields a shorter substring and cannot match
  // it.
  for (std::string_view magic : kMagics)
    if (data.substr(0, magic.size()) == magic) return true;
  return false;
}

// Whether `archive` lists the entries `read` does, in the same order, each with the same stored
// name, sizes, method and CRC.
bool SameEntries(const ZipReader& read, zip_t* archive) {
  // Raw stored names are compared, so a guess of the name encoding cannot hide a difference
  // between the two listings.
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<uint64_t>(count) != read.Count()) return false;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t was, is;
    if (zip_stat_index(read.Handle(), index, ZIP_FL_ENC_RAW, &was) != 0 ||
        zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &is) != 0)
      return false;
    if (std::strcmp(was.name, is.name) != 0 || was.size != is.size || was.comp_size != is.comp_size ||
        was.comp_method != is.comp_method || was.crc != is.crc)
      return false;
  }
  return true;
}

}  // namespace

// ---- reader ----

ZipReader::ZipReader(zip* archive, std::string path, std::shared_ptr<std::string> memory,
                     std::shared_ptr<const UniqueFd> file, const FileVersion& opened)
    : zip_(archive), path_(std::move(path)), memory_(std::move(memory)), file_(std::move(file)), opened_(opened) {}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : zip_(other.zip_),
      path_(std::move(other.path_)),
      memory_(std::move(other.memory_)),
      file_(std::move(other.file_)),
      opened_(other.opened_) {
  // The moved-from reader keeps no handle, so its destructor does not discard the archive now held
  // here.
  other.zip_ = nullptr;
}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    // The handle held so far is discarded before taking the other's. The self-move check keeps a
    // reader from discarding the very handle it would then take.
    if (zip_) zip_discard(zip_);
    zip_ = other.zip_;
    path_ = std::move(other.path_);
    memory_ = std::move(other.memory_);
    file_ = std::move(other.file_);
    opened_ = other.opened_;
    other.zip_ = nullptr;
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (zip_) zip_discard(zip_);
}

// A missing file maps to libzip's no-such-file text and any other open failure to its open-error
// text, so both readers and writers report the same wording.
ZipReader ZipReader::OpenFile(const std::string& path) {
  UniqueFd fd;
  try {
    fd = TryOpenRegularFile(path, kAnyFileSize);
  } catch (const EPelkException& error) {
    throw EZipError("Unable to open zip file " + path + ": " + std::string(MessageOf(error)));
  }
  if (!fd) throw EZipError("Unable to open zip file " + path + ": " + OpenErrorText(errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN));
  // Taken before the first read: a write that comes after it moves the file's change time.
  struct stat opened {};
  if (fstat(fd.Get(), &opened) != 0)
    throw EZipError("Unable to open zip file " + path + ": " + OpenErrorText(ZIP_ER_OPEN));
  // The descriptor is shared, so every Reopen and a later OpenExisting read the same open file,
  // not whatever the path names then.
  auto file = std::make_shared<const UniqueFd>(std::move(fd));
  // The handle-less temporary only carries the file and its stat snapshot. Reopen makes the libzip
  // handle the returned reader owns.
  return ZipReader(nullptr, path, nullptr, file, FileVersion(opened)).Reopen();
}

ZipReader ZipReader::OpenMemory(std::string_view data) {
  // The bytes are copied into a shared string, so they outlive the caller's view and are shared by
  // every reopened reader.
  return ZipReader(nullptr, std::string(), std::make_shared<std::string>(data), nullptr, {}).Reopen();
}

ZipReader ZipReader::Reopen() const {
  // libzip is handed bytes or this process's own descriptor, never the caller's path, which it
  // would open itself and wait on were it a FIFO.
  zip_t* archive = file_ ? OpenForReading([&](zip_error_t* error) { return CreateZipReadSource(file_, error); },
                                          "Unable to open zip file " + path_ + ": ")
                         : OpenForReading(
                               [&](zip_error_t* error) {
                                 // The buffer source does not take ownership of the bytes.
                                 // memory_, copied into the new reader, keeps them alive as long
                                 // as the handle.
                                 return zip_source_buffer_create(memory_->data(), memory_->size(), 0, error);
                               },
                               "Unable to open zip data: ");
  // Each call gives an independent libzip handle over the same descriptor or bytes, so readers can
  // be used apart.
  return ZipReader(archive, path_, memory_, file_, opened_);
}

uint64_t ZipReader::Count() const {
  zip_int64_t count = zip_get_num_entries(zip_, 0);
  // A failed count reads as an empty archive.
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

std::string ZipReader::Name(uint64_t index) const {
  const char* name = zip_get_name(zip_, index, 0);
  if (!name) throw EZipError("Unable to read zip entry name: " + ArchiveErrorText(zip_));
  return name;
}

ZipEntryInfo ZipReader::Stat(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) throw EZipError("Unable to read zip entry: " + ArchiveErrorText(zip_));
  ZipEntryInfo info;
  info.name = st.name ? st.name : "";
  info.size = st.size;
  info.compressedSize = st.comp_size;
  info.method = st.comp_method;
  info.mtime = st.mtime;
  return info;
}

// Entries are matched on their unpacked names with ASCII case ignored, and -1 is returned when
// none matches. A second match raises instead of returning. The message says "name the same file"
// when the unpacked names are byte-equal, else "differ only by case".
int64_t ZipReader::Locate(std::string_view name) const {
  int64_t found = -1;
  for (uint64_t index = 0, count = Count(); index < count; ++index) {
    const char* entry = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
    // Entries whose name libzip cannot give are skipped.
    if (!entry || !SameTextAscii(UnpackedEntryName(entry), name)) continue;
    // Two entries the lookup cannot tell apart: answering with either would let the order of
    // the archive decide what is read as the package's control or certificate.
    if (found >= 0) {
      std::string first = Name(static_cast<uint64_t>(found));
      throw EZipError("Entries " + first + " and " + entry +
                      (UnpackedEntryName(first) == UnpackedEntryName(entry) ? " name the same file in "
                                                                            : " differ only by case in ") +
                      (path_.empty() ? std::string("zip") : path_));
    }
    found = static_cast<int64_t>(index);
  }
  return found;
}

// The entry is read in 1 MiB chunks, each handed to `sink` in order. Closer closes the entry on
// every exit, a throw from `sink` included.
void ZipReader::Stream(uint64_t index, const std::function<void(const char*, size_t)>& sink) const {
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (!file) throw EZipError("Unable to open zip entry " + Name(index) + ": " + ArchiveErrorText(zip_));
  struct Closer {
    zip_file_t* file;
    ~Closer() { zip_fclose(file); }
  } closer{file};
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  for (;;) {
    zip_int64_t got = zip_fread(file, buffer.get(), 1 << 20);
    if (got < 0) throw EZipError("Unable to read zip entry " + Name(index) + ": " + ErrorText(zip_file_get_error(file)));
    if (got == 0) break;
    sink(buffer.get(), static_cast<size_t>(got));
  }
}

std::string ZipReader::Read(uint64_t index, uint64_t limit) const {
  ZipEntryInfo info = Stat(index);
  // The result is empty for an empty entry and also when either size is over `limit`, so the
  // caller cannot tell these apart by the result. With limit 1000 an entry of 1500 bytes reads as
  // "".
  if (info.size == 0 || info.size > limit || info.compressedSize > limit) return std::string();
  std::string content;
  content.reserve(info.size);
  Stream(index, [&](const char* data, size_t size) { content.append(data, size); });
  return content;
}

// ---- writer ----

struct ZipWriter::State {
  std::unique_ptr<DeflatePipeline> pipeline;  // made on the first file it takes
  zip_t* archive = nullptr;
  zip_source_t* memorySource = nullptr;  // kept alive past the close for an in-memory archive
  std::deque<std::string> buffers;       // bytes added from memory, read at commit time
  ZipProgressHooks hooks;
  std::exception_ptr hookFailure;
  bool canceled = false;
  std::string bytes;
  std::string path;  // the target file, empty for an archive in memory
  bool wantMd5 = false;
  std::string md5;  // written by the target source when it commits
  std::exception_ptr targetFailure;  // kept by the target source, which libzip knows only by a code

  // `archive` is still set only when Commit never ran or failed before clearing it, so discarding
  // drops the uncommitted changes. memorySource holds the extra reference InMemory took.
  ~State() {
    if (archive) zip_discard(archive);
    if (memorySource) zip_source_free(memorySource);
  }

  zip_uint64_t Add(const std::string& name, zip_source_t* source) {
    // ZIP_FL_OVERWRITE makes a second file of the same name replace the first rather than fail.
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A failed add leaves the source with the caller, so it is freed here to avoid a leak.
      zip_source_free(source);
      throw EZipError("Unable to add " + name + " to zip: " + ArchiveErrorText(archive));
    }
    return static_cast<zip_uint64_t>(index);
  }

  void SetCompression(zip_uint64_t index, bool store, int level) {
    // Stored entries get level 0, and `level` only applies to deflate.
    if (zip_set_file_compression(archive, index, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, store ? 0 : level) != 0)
      throw EZipError("Unable to set zip compression: " + ArchiveErrorText(archive));
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

// ZIP_TRUNCATE starts an empty archive. Nothing reaches `path` until Commit.
ZipWriter ZipWriter::Create(const std::string& path, bool md5) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->wantMd5 = md5;
  state->archive = OpenTarget(path, {}, ZIP_CREATE | ZIP_TRUNCATE, md5 ? &state->md5 : nullptr,
                              &state->targetFailure, "Unable to create zip file ");
  return ZipWriter(std::move(state));
}

ZipWriter ZipWriter::OpenExisting(const std::string& path, const std::vector<std::string>& dropNames, bool md5,
                                  const ZipReader* read) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->wantMd5 = md5;
  // With a reader, the target is told which open file and which stat snapshot it was read from.
  // Without one, it gets an empty FormerFile.
  FormerFile former = read ? FormerFile{read->file_, read->opened_} : FormerFile{};
  state->archive = OpenTarget(path, std::move(former), ZIP_CREATE, md5 ? &state->md5 : nullptr, &state->targetFailure,
                              "Unable to open zip file ");
  // libzip reads the directory again, from the same open file: the entries kept must be the very
  // ones `read` listed (and its caller hashed), not those of a directory written there since.
  if (read && read->file_ && !SameEntries(*read, state->archive))
    throw EZipError("Unable to open zip file " + path + ": " + std::string(kChangedSinceRead));
  ZipWriter writer(std::move(state));
  if (!dropNames.empty()) {
    // The count is taken once. A deleted entry keeps its index and only loses its name, so later
    // indexes still match.
    for (uint64_t index = 0, count = writer.Count(); index < count; ++index) {
      std::string name = UnpackedEntryName(writer.Name(index));
      for (const std::string& drop : dropNames) {
        // An entry is compared on its unpacked name with ASCII case ignored, and the break deletes
        // it at most once even when several drop names match.
        if (SameTextAscii(name, drop)) {
          writer.Delete(index);
          break;
        }
      }
    }
  }
  return writer;
}

ZipWriter ZipWriter::InMemory() {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into an empty buffer source instead of a file.
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) {
    if (source) zip_source_free(source);
    std::string text = ErrorText(&error);
    zip_error_fini(&error);
    throw EZipError("Unable to create zip data: " + text);
  }
  zip_error_fini(&error);
  // zip_close would otherwise free the source along with the archive. The extra reference lets
  // Commit read the written bytes back, and State's destructor releases it.
  zip_source_keep(source);
  auto state = std::make_unique<State>();
  state->archive = archive;
  state->memorySource = source;
  return ZipWriter(std::move(state));
}

void ZipWriter::AddFile(const std::string& name, const std::string& path, bool store, int level) {
  struct stat info {};
  // Only a regular file of 256 bytes up to the pipeline's limit goes through the deflate pipeline.
  // Anything else, and any stored file, is added by name.
  if (!store && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 256 &&
      static_cast<uint64_t>(info.st_size) <= DeflatePipeline::kMaxFileSize) {
    // The pipeline is made on the first file that needs it, and Commit later asks it for any
    // failure it kept.
    if (!state_->pipeline) state_->pipeline = std::make_unique<DeflatePipeline>();
    zip_source_t* source = state_->pipeline->AddFile(state_->archive, path, info.st_size, info.st_mtime, level);
    if (!source) throw EZipError("Unable to add " + path + " to zip: " + ArchiveErrorText(state_->archive));
    state_->Add(name, source);
    return;
  }
  // libzip opens the file by name when the archive is written: what is there must be a regular file.
  try {
    RefuseNonRegularFile(path);
  } catch (const EPelkException& error) {
    throw EZipError("Unable to add " + path + " to zip: " + std::string(MessageOf(error)));
  }
  zip_source_t* source = zip_source_file(state_->archive, path.c_str(), 0, -1);
  if (!source) throw EZipError("Unable to add " + path + " to zip: " + ArchiveErrorText(state_->archive));
  zip_stat_t st;
  zip_stat_init(&st);
  // A file under 256 bytes is stored. When the size cannot be read, the caller's `store` stands.
  if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < 256) store = true;
  zip_uint64_t index = state_->Add(name, source);
  state_->SetCompression(index, store, level);
}

void ZipWriter::AddBytes(const std::string& name, std::string data, time_t mtime, int level) {
  // Short data is stored, and so is data that already starts like a compressed format. 200 bytes
  // are stored, while 10 KB of text is deflated at `level`.
  bool store = data.size() <= 255 || LooksCompressed(data);
  // A deque never moves its existing elements when one is added, so the pointer given to libzip
  // stays valid until Commit reads it.
  std::string& kept = state_->buffers.emplace_back(std::move(data));
  zip_source_t* source = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
  if (!source) throw EZipError("Unable to add " + name + " to zip: " + ArchiveErrorText(state_->archive));
  zip_uint64_t index = state_->Add(name, source);
  state_->SetCompression(index, store, level);
  // An mtime of 0 stands for the current time.
  if (zip_file_set_mtime(state_->archive, index, mtime ? mtime : time(nullptr), 0) != 0)
    throw EZipError("Unable to set zip entry time: " + ArchiveErrorText(state_->archive));
}

void ZipWriter::AddFolder(const std::string& name) {
  std::string folder = name;
  // Only one trailing slash is dropped before zip_dir_add, which marks the entry as a folder
  // itself.
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (zip_dir_add(state_->archive, folder.c_str(), ZIP_FL_ENC_UTF_8) < 0)
    throw EZipError("Unable to add folder " + name + " to zip: " + ArchiveErrorText(state_->archive));
}

void ZipWriter::CopyEntry(const ZipReader& source, uint64_t index) {
  // An index past the source's entries is ignored without an error.
  if (index >= source.Count()) return;
  std::string name = source.Name(index);
  // libzip reads this entry from the source archive when this one is written, so `source` must
  // stay open until Commit.
  zip_source_t* data = zip_source_zip(state_->archive, source.Handle(), index, 0, 0, -1);
  if (!data) throw EZipError("Unable to copy zip entry " + name + ": " + ArchiveErrorText(state_->archive));
  state_->Add(name, data);
}

uint64_t ZipWriter::Count() const {
  zip_int64_t count = zip_get_num_entries(state_->archive, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

std::string ZipWriter::Name(uint64_t index) const {
  const char* name = zip_get_name(state_->archive, index, 0);
  return name ? name : "";  // a deleted entry has no name
}

void ZipWriter::Delete(uint64_t index) {
  if (zip_delete(state_->archive, index) != 0)
    throw EZipError("Unable to remove zip entry: " + ArchiveErrorText(state_->archive));
}

void ZipWriter::SetProgressHooks(ZipProgressHooks hooks) { state_->hooks = std::move(hooks); }

void ZipWriter::Commit() {
  // The progress hook is called at most once for each 0.001 share of the work. The cancel callback
  // returns nonzero to make libzip stop, both after a hook failed and after the canceled hook said
  // so.
  State& state = *state_;
  // The hooks run inside libzip's C frames: a failure is kept and libzip asked to stop.
  if (state.hooks.progress) {
    zip_register_progress_callback_with_state(
        state.archive, 0.001,
        [](zip_t*, double share, void* data) {
          auto* self = static_cast<State*>(data);
          if (self->hookFailure) return;
          // An exception must not unwind through libzip's C frames. It is kept in hookFailure, and
          // later progress calls are skipped.
          CatchAllButForcedUnwind([&] { self->hooks.progress(share); },
                                  [self] { self->hookFailure = std::current_exception(); });
        },
        nullptr, &state);
  }
  zip_register_cancel_callback_with_state(
      state.archive,
      [](zip_t*, void* data) -> int {
        auto* self = static_cast<State*>(data);
        if (self->hookFailure) return 1;
        CatchAllButForcedUnwind(
            [self] {
              if (self->hooks.canceled && self->hooks.canceled()) self->canceled = true;
            },
            [self] { self->hookFailure = std::current_exception(); });
        return self->canceled || self->hookFailure ? 1 : 0;
      },
      nullptr, &state);
  if (zip_close(state.archive) != 0) {
    // The text is read before zip_discard frees the archive and its error.
    std::string text = FailureText(state.targetFailure, zip_get_error(state.archive));
    zip_discard(state.archive);  // removes libzip's temporary file; the target is untouched
    state.archive = nullptr;
    // The cause that is raised is chosen in this order: a hook failure, then a pipeline failure,
    // then a cancel, then libzip's text.
    if (state.hookFailure) std::rethrow_exception(state.hookFailure);
    if (std::exception_ptr failure = state.pipeline ? state.pipeline->TakeFailure() : nullptr)
      std::rethrow_exception(failure);
    if (state.canceled) throw EPelkException("Canceled by user");
    std::string target = state.path.empty() ? std::string() : " " + state.path;  // none for an archive in memory
    throw EZipError("Unable to write zip file" + target + ": " + text);
  }
  // zip_close succeeded and freed the archive, so the pointer is cleared to keep the destructor
  // from discarding it. The added buffers have been read and can go.
  state.archive = nullptr;
  state.buffers.clear();
  if (state.memorySource) {
    zip_source_t* source = state.memorySource;
    zip_stat_t st;
    zip_stat_init(&st);
    // The kept source now holds the finished archive. It is opened and read back whole, and a
    // short or failed read leaves `bytes` empty.
    if (zip_source_open(source) == 0) {
      if (zip_source_stat(source, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
        state.bytes.resize(st.size);
        zip_int64_t got = st.size ? zip_source_read(source, state.bytes.data(), st.size) : 0;
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) state.bytes.clear();
      }
      zip_source_close(source);
    }
  }
}

// The bytes are moved out, so they are there to take once.
std::string ZipWriter::TakeBytes() { return std::move(state_->bytes); }

std::string ZipWriter::Md5() const {
  // An MD5 is given only when it was asked for at Create or OpenExisting.
  if (!state_->wantMd5) return std::string();
  // Hashing while writing gives "" only when reading the new file back failed: try once more.
  return state_->md5.empty() ? crypto::TryHashFile(state_->path, crypto::HashAlgorithm::Md5) : state_->md5;
}

std::string UnpackedEntryName(std::string_view stored) {
  std::optional<std::string> unpacked = SafeZipEntryName(stored);
  // When SafeZipEntryName gives nothing, the stored name is returned unchanged.
  return unpacked ? std::move(*unpacked) : std::string(stored);
}

bool IsStoredExtension(std::string_view fileName) {
  static constexpr std::string_view kStored[] = {".msi", ".jpg", ".zip", ".z",   ".7z",  ".gz",  ".png",
                                                 ".mp4", ".exe", ".cab", ".bz2", ".deb", ".rpm", ".msix"};
  // The extension is taken after the last '.' of the part after the last '/', then lowercased.
  // "Dir.v2/file" has none and gives false, "A.ZIP" gives ".zip", and "x.tar.gz" gives ".gz".
  size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension = LowerAscii(base.substr(dot));
  for (std::string_view stored : kStored)
    if (extension == stored) return true;
  return false;
}

}  // namespace rz::packages
