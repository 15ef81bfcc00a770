// Scratch folders, files and Python oracles for the package tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace rz::testing
