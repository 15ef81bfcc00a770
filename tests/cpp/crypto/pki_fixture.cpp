// Making and removing the test PKI around the whole test run.
#include "pki_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace rz::testing {
namespace {

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder = (std::filesystem::temp_directory_path() / ("rz-pki-" + std::to_string(getpid()))).string();
    std::string command = "/usr/bin/python3 " RZ_SOURCE_DIR "/tests/python/pki.py " + folder;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string folder;
};

PkiEnvironment* const environment =
    static_cast<PkiEnvironment*>(::testing::AddGlobalTestEnvironment(new PkiEnvironment));

}  // namespace

const std::string& Pki::Folder() { return environment->folder; }

}  // namespace rz::testing
