// Scratch folders, files and Python oracles for the package tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/progress.h"
#include "crypto/certificate_chain.h"
#include "crypto/crypt_cert.h"
#include "crypto/pelk_signer.h"

namespace rz::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "rz-packages-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs a Python script on Debian's interpreter with `args`, returning its standard output; the
// test fails when the script does.
inline std::string RunPython(const std::string& script, const std::string& args = "") {
  ScratchDir dir;
  WriteFile(dir / "script.py", script);
  std::string command = "/usr/bin/python3 " + dir / "script.py" + " " + args + " 2>" + dir / "stderr";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << ReadFile(dir / "stderr");
  return output;
}

// Progress notifications that record what they are told and can be cancelled.
class RecordingNotification : public ProgressNotification {
 public:
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view, int64_t, int32_t,
                                                        int64_t) override {
    titles.emplace_back(title);
    return std::shared_ptr<ProgressNotification>(this, [](ProgressNotification*) {});
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool value) override { canceled = value; }
  void Progress(int64_t, int64_t) override { ++steps; }
  void ProgressMessage(std::string_view, int64_t, int64_t) override { ++steps; }
  void Finish() override { ++finished; }

  std::vector<std::string> titles;
  bool canceled = false;
  int steps = 0;
  int finished = 0;
};

// The test PKI of tests/python/pki.py, made once per test process and removed at its end.
inline const std::string& PkiFolder() {
  struct Folder {
    std::string path = (fs::temp_directory_path() / ("rz-package-pki-" + std::to_string(getpid()))).string();
    Folder() {
      std::string command = "/usr/bin/python3 " RZ_SOURCE_DIR "/tests/python/pki.py " + path;
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
    }
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static Folder folder;
  return folder.path;
}

inline std::string Pki(const std::string& name) { return PkiFolder() + "/" + name; }

// A signer of the test PKI by name, its chain completed with the intermediate when asked.
inline crypto::PelkSigner SignerOf(const std::string& name, bool withIntermediate = true) {
  crypto::CryptCertPtr key = crypto::CryptCert::Load(ReadFile(Pki(name + ".crt")) + ReadFile(Pki(name + ".key")),
                                     crypto::ContentKind::CertificateWithKey, "");
  std::string chain = ReadFile(Pki(name + ".crt")) + (withIntermediate ? ReadFile(Pki("intermediate.crt")) : "");
  return crypto::PelkSigner(key, crypto::LoadCertificatesFromPem(chain));
}

// The date of the index archive ServeCurrentIndex puts in place: the unpacked index is current
// when it carries the same.
inline fs::file_time_type CachedIndexDate() {
  static const fs::file_time_type date = fs::file_time_type::clock::now() - std::chrono::hours(1);
  return date;
}

// Writes the unpacked index of the cache root, current for ServeCurrentIndex.
inline void WriteCurrentIndex(const std::string& cacheRoot, const std::string& text) {
  WriteFile(cacheRoot + "/.PackagesContent/Packages", text);
  fs::last_write_time(cacheRoot + "/.PackagesContent/Packages", CachedIndexDate());
}

// A file:// repository whose index archive the cache root already holds, so that reading the
// index parses the ".PackagesContent" a test writes (by WriteCurrentIndex, or before this call),
// without unpacking. Returns the address.
inline std::string ServeCurrentIndex(const std::string& cacheRoot, const std::string& serverDir) {
  for (const std::string& zip : {serverDir + "/Packages", cacheRoot + "/Packages"}) {
    WriteFile(zip, "the cached index archive");
    fs::last_write_time(zip, CachedIndexDate());
  }
  if (fs::exists(cacheRoot + "/.PackagesContent/Packages"))
    fs::last_write_time(cacheRoot + "/.PackagesContent/Packages", CachedIndexDate());
  return "file://" + serverDir;
}

inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace rz::testing
