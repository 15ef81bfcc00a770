// Scratch folders and Python-made fixtures for the common suite.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/random_text.h"
#include "common/sanitizer_build.h"
#include "support/slowdown.h"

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

// Names a caller or a setting may give that must never be read whole, and a link that may be.
struct HostilePaths {
  ScratchDir dir;
  std::string fifo = dir / "fifo";
  std::string folder = dir / "folder";
  std::string sparse = dir / "sparse";
  std::string link = dir / "link";

  explicit HostilePaths(uint64_t sparseSize, const std::string& linkedContent = "linked") {
    mkfifo(fifo.c_str(), 0600);
    std::filesystem::create_directory(folder);
    WriteAll(sparse, "");
    std::filesystem::resize_file(sparse, sparseSize);  // all holes: no disk used
    WriteAll(dir / "real", linkedContent);
    std::filesystem::create_symlink(dir / "real", link);
  }
  // Each refused name with the reason its error must give.
  std::vector<std::pair<std::string, std::string>> Refused() const {
    return {{fifo, "not a regular file"}, {"/dev/zero", "not a regular file"}, {folder, "not a regular file"},
            {sparse, "larger than"}};
  }
};

// Runs `work` in a child process with its memory bounded, and returns the message of the
// exception it raised ("" when it returned), or "<hung>" when it has not finished after
// `seconds` (stretched by the machine's factor), or "<crashed>". A read that blocks or floods then
// fails its test instead of the run.
inline std::string FailureInChild(const std::function<void()>& work, int seconds = 60) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
#ifndef RZ_ADDRESS_SANITIZER
    // AddressSanitizer reserves far more address space than this for its shadow memory: there the
    // time limit alone catches a flood.
    rlimit memory{rlim_t{2} << 30, rlim_t{2} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    std::string message;
    try {
      work();
    } catch (const std::exception& failure) {
      message = failure.what();
      if (message.empty()) message = "<empty message>";
    }
    (void)!write(fds[1], message.data(), message.size());
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  bool finished = false;
  for (int waited = 0; waited < seconds * 10 * Slowdown() && !finished;) {
    pollfd ready{fds[0], POLLIN, 0};
    if (poll(&ready, 1, 100) == 0) {
      ++waited;
      continue;
    }
    char buffer[4096];
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got > 0) message.append(buffer, static_cast<size_t>(got));
    finished = got <= 0;
  }
  close(fds[0]);
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!finished) return "<hung>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<crashed>";
  return message;
}

}  // namespace rz::test
