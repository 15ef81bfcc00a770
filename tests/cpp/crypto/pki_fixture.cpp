// Making (or reusing) the test PKI, and the scratch folder of each test process.
#include "pki_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace rz::testing {
namespace {

namespace fs = std::filesystem;

// Certificates are valid from days before to days after their making: an hour-old PKI is fresh.
constexpr auto kPkiLifetime = std::chrono::hours(1);

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = RZ_BINARY_DIR "/tests/pki";
    scratch = (fs::temp_directory_path() / ("rz-crypto-test-" + std::to_string(getpid()))).string();
    fs::create_directories(scratch);
    // Every test process keeps a shared lock while it runs, so that no other process replaces the
    // PKI under it. Only a process that finds the PKI missing or stale asks for the exclusive lock
    // (flock drops its shared one first, then waits for the running ones to finish) and makes it
    // again unless another process did meanwhile. Taking the exclusive lock every time would run
    // the test processes ctest starts side by side one after the other.
    lock = open(RZ_BINARY_DIR "/tests/pki.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    flock(lock, LOCK_SH);
    if (!IsFresh()) {
      flock(lock, LOCK_EX);
      if (!IsFresh()) Make();
      flock(lock, LOCK_SH);
    }
  }
  void TearDown() override {
    fs::remove_all(scratch);
    if (lock >= 0) close(lock);
  }

  std::string folder;
  std::string scratch;
  int lock = -1;

 private:
  bool IsFresh() const {
    std::error_code error;
    auto made = fs::last_write_time(fs::path(folder) / "password.txt", error);
    return !error && fs::file_time_type::clock::now() - made <= kPkiLifetime;
  }

  void Make() {
    std::string staging = folder + ".new";
    fs::remove_all(staging);
    std::string command = "/usr/bin/python3 " RZ_SOURCE_DIR "/tests/python/pki.py " + staging;
    int status = std::system(command.c_str());
    if (status == 0) {
      fs::remove_all(folder);
      fs::rename(staging, folder);
    }
    EXPECT_EQ(status, 0) << command;
  }
};

PkiEnvironment* const environment =
    static_cast<PkiEnvironment*>(::testing::AddGlobalTestEnvironment(new PkiEnvironment));

}  // namespace

const std::string& Pki::Folder() { return environment->folder; }

std::string Pki::Scratch(const std::string& name) { return environment->scratch + "/" + name; }

}  // namespace rz::testing
