// Files deflated ahead of a zip write on all cores, handed to libzip as already compressed data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zip.h>


namespace rz::packages {

// libzip writes its entries one after the other when the archive is closed, deflating each on
// the calling thread. The pipeline deflates the files of the coming entries in parallel with
// libdeflate, at most a bounded number of bytes ahead of the entry being written, so memory stays
// flat whatever the size of the archive. libzip copies such data as it is, since the source says
// it is deflated already and gives its CRC and sizes.
class DeflatePipeline {
 public:
  DeflatePipeline();
  DeflatePipeline(const DeflatePipeline&) = delete;
  DeflatePipeline& operator=(const DeflatePipeline&) = delete;
  ~DeflatePipeline();  // stops the workers

  // The largest file the pipeline takes; bigger ones are deflated by libzip as it writes them.
  static constexpr uint64_t kMaxFileSize = uint64_t{32} << 20;

  // A source for `archive` that yields the file deflated at `level`; null when libzip refuses it.
  zip_source* AddFile(zip* archive, const std::string& path, uint64_t size, time_t mtime, int level);

  // The first exception met while serving libzip or deflating a file, taken once: the writer
  // rethrows it after zip_close has returned.
  std::exception_ptr TakeFailure();

 private:
  struct Job;
  struct SourceState;
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);
  zip_int64_t Serve(SourceState& state, void* data, zip_uint64_t length, zip_source_cmd_t command);

  void StartWorkers();
  void Work();
  Job& WaitDone(size_t index);
  void Release(size_t index);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
  size_t nextToStart_ = 0;     // the first job no worker took yet
  size_t oldestNeeded_ = 0;    // jobs before it were written and released
  uint64_t bytesAhead_ = 0;    // input bytes of the jobs taken and not released
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace rz::packages
