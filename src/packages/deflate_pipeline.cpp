// Parallel deflate of the files of a zip write, with libdeflate, ahead of libzip's own writing.
#include "packages/deflate_pipeline.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/forced_unwind.h"
#include "common/unique_fd.h"

namespace rz::packages {
namespace {

// How far ahead of the entry being written the workers may read, in input bytes.
constexpr uint64_t kMaxBytesAhead = uint64_t{128} << 20;

// Buffers that are written before they are read, so never zero-filled first.
using RawBuffer = std::unique_ptr<char[]>;

bool ReadWhole(const std::string& path, uint64_t size, RawBuffer& content) {
  UniqueFd fd;
  try {
    fd = TryOpenRegularFile(path, kAnyFileSize);  // a FIFO put there since it was listed is not waited on
  } catch (const EPelkException&) {
    return false;
  }
  if (!fd) return false;
  content.reset(new char[size]);
  uint64_t done = 0;
  while (done < size) {
    ssize_t got = ::read(fd.Get(), content.get() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  char extra;
  bool grew = done == size && ::read(fd.Get(), &extra, 1) > 0;
  return done == size && !grew;  // a file that changed size since it was listed fails the write
}

}  // namespace

struct DeflatePipeline::Job {
  std::string path;
  uint64_t size = 0;
  time_t mtime = 0;
  int level = 6;
  bool done = false;
  bool failed = false;
  bool released = false;
  uint32_t crc = 0;
  std::unique_ptr<char[]> compressed;
  size_t compressedSize = 0;
};

struct DeflatePipeline::SourceState {
  DeflatePipeline* pipeline;
  size_t index;
  uint64_t position = 0;
  zip_error_t error;
};

DeflatePipeline::DeflatePipeline() = default;

DeflatePipeline::~DeflatePipeline() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

zip_source* DeflatePipeline::AddFile(zip* archive, const std::string& path, uint64_t size, time_t mtime, int level) {
  auto job = std::make_unique<Job>();
  job->path = path;
  job->size = size;
  job->mtime = mtime;
  job->level = level;
  size_t index;
  {
    std::lock_guard<std::mutex> guard(lock_);
    index = jobs_.size();
    jobs_.push_back(std::move(job));
  }
  // libzip owns the state once the source exists and frees it through ZIP_SOURCE_FREE.
  auto state = std::make_unique<SourceState>(SourceState{this, index, 0, {}});
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(archive, &DeflatePipeline::Callback, state.get());
  if (!source) {
    zip_error_fini(&state->error);
    return nullptr;
  }
  state.release();
  return source;
}

void DeflatePipeline::StartWorkers() {
  if (!workers_.empty()) return;
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
}

void DeflatePipeline::Work() {
  libdeflate_compressor* compressors[13] = {};
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] {
      if (stopping_) return true;
      if (nextToStart_ >= jobs_.size()) return false;
      // The job the writer waits for always starts; the others only within the byte budget.
      return nextToStart_ <= oldestNeeded_ || bytesAhead_ + jobs_[nextToStart_]->size <= kMaxBytesAhead;
    });
    if (stopping_) break;
    Job& job = *jobs_[nextToStart_++];
    bytesAhead_ += job.size;
    guard.unlock();
    RawBuffer input, output;
    size_t written = 0;
    uint32_t crc = 0;
    std::exception_ptr failure;
    bool ok = false;
    CatchAllButForcedUnwind(
        [&] {
          ok = ReadWhole(job.path, job.size, input);
          if (!ok) return;
          int level = std::clamp(job.level, 1, 12);
          if (!compressors[level]) compressors[level] = libdeflate_alloc_compressor(level);
          if (!compressors[level]) throw std::bad_alloc();
          size_t bound = libdeflate_deflate_compress_bound(compressors[level], job.size);
          output.reset(new char[bound]);
          written = libdeflate_deflate_compress(compressors[level], input.get(), job.size, output.get(), bound);
          ok = written > 0;
          crc = libdeflate_crc32(0, input.get(), job.size);
        },
        [&] {
          // An exception leaving a thread's function ends the process: it fails this entry
          // instead, and the write that waits for it reports the cause.
          failure = std::current_exception();
          ok = false;
          output.reset();
        });
    input.reset();
    guard.lock();
    if (failure && !failure_) failure_ = failure;
    job.compressed = std::move(output);
    job.compressedSize = written;
    job.crc = crc;
    job.failed = !ok;
    job.done = true;
    changed_.notify_all();
  }
  guard.unlock();
  for (libdeflate_compressor* compressor : compressors)
    if (compressor) libdeflate_free_compressor(compressor);
}

DeflatePipeline::Job& DeflatePipeline::WaitDone(size_t index) {
  std::unique_lock<std::mutex> guard(lock_);
  StartWorkers();
  if (oldestNeeded_ < index) oldestNeeded_ = index;
  changed_.notify_all();
  changed_.wait(guard, [&] { return jobs_[index]->done; });
  return *jobs_[index];
}

void DeflatePipeline::Release(size_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  Job& job = *jobs_[index];
  if (job.done && !job.released) {
    job.compressed.reset();
    bytesAhead_ -= std::min(bytesAhead_, job.size);
    job.released = true;
  }
  oldestNeeded_ = std::max(oldestNeeded_, index + 1);
  changed_.notify_all();
}

std::exception_ptr DeflatePipeline::TakeFailure() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::exchange(failure_, nullptr);
}

// libzip calls this from its C frames: no exception but the unwind that ends the thread may pass,
// so one is kept for the writer to rethrow once zip_close has returned, and libzip is told the
// source failed.
zip_int64_t DeflatePipeline::Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(userdata);
  if (command == ZIP_SOURCE_FREE) {
    zip_error_fini(&state->error);
    delete state;
    return 0;
  }
  return CatchAllButForcedUnwind([&] { return state->pipeline->Serve(*state, data, length, command); },
                                 [state]() -> zip_int64_t {
                                   std::exception_ptr failure = std::current_exception();
                                   {
                                     std::lock_guard<std::mutex> guard(state->pipeline->lock_);
                                     if (!state->pipeline->failure_) state->pipeline->failure_ = failure;
                                   }
                                   zip_error_set(&state->error, ZIP_ER_INTERNAL, 0);
                                   return -1;
                                 });
}

zip_int64_t DeflatePipeline::Serve(SourceState& sourceState, void* data, zip_uint64_t length,
                                   zip_source_cmd_t command) {
  SourceState* state = &sourceState;
  DeflatePipeline& pipeline = *this;
  switch (command) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
      Job& job = pipeline.WaitDone(state->index);
      if (job.failed) {
        zip_error_set(&state->error, ZIP_ER_READ, EIO);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = job.size;
      st->comp_size = job.compressedSize;
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = job.crc;
      st->mtime = job.mtime;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
      if (pipeline.WaitDone(state->index).failed) {
        zip_error_set(&state->error, ZIP_ER_READ, EIO);
        return -1;
      }
      state->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const Job& job = *pipeline.jobs_[state->index];  // done: no worker writes it any more
      uint64_t left = job.compressedSize - std::min<uint64_t>(state->position, job.compressedSize);
      uint64_t count = std::min(left, length);
      std::memcpy(data, job.compressed.get() + state->position, count);
      state->position += count;
      return static_cast<int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
      pipeline.Release(state->index);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&state->error, data, length);
    default:
      zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace rz::packages
