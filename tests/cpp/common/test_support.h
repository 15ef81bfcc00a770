// Scratch folders and Python-made fixtures for the common suite.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/random_text.h"

namespace rz::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("rz-test-" + RandomHex(8))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs a Python script with Debian's interpreter (where the oracles live); fails the test on error.
inline void RunPython(const std::string& script) {
  ScratchDir dir;
  std::string file = dir / "script.py";
  std::ofstream(file) << script;
  int status = std::system(("/usr/bin/python3 " + file).c_str());
  ASSERT_EQ(status, 0) << script;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `work` in a child whose standard output is a terminal of `columns` columns (0: a pipe)
// and returns every byte it wrote.
inline std::string CaptureStdout(int columns, const std::function<void()>& work) {
  int readEnd = -1;
  pid_t child;
  if (columns > 0) {
    termios raw{};
    cfmakeraw(&raw);  // no LF -> CR LF translation: the bytes arrive as written
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    child = forkpty(&readEnd, nullptr, &raw, &size);
  } else {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    child = fork();
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
    }
    close(fds[1]);
    readEnd = fds[0];
  }
  if (child == 0) {
    work();
    _exit(0);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(readEnd, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the terminal's last writer is gone
    output.append(buffer, static_cast<size_t>(got));
  }
  close(readEnd);
  int status = 0;
  waitpid(child, &status, 0);
  return output;
}

}  // namespace rz::test
