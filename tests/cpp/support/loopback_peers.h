// The loopback servers of tests/peers, started once for a C++ suite and stopped with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace rz::test {

class LoopbackPeers {
 public:
  // Runs `python3 -m <module> DIR`, which prints one JSON line and serves until its input closes.
  explicit LoopbackPeers(const char* module = "peers.serve") {
    char dir[] = "/tmp/rz-peers-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string testsDir = std::string(RZ_SOURCE_DIR) + "/tests";
    posix_spawn_file_actions_addchdir_np(&actions, testsDir.c_str());
    const char* argv[] = {"/usr/bin/python3", "-m", module, dir, nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    stdin_ = toChild[1];
    stdout_ = fromChild[0];
    json_ = ReadLine();
    if (json_.empty()) throw std::runtime_error("the loopback peers did not start");
  }
  ~LoopbackPeers() {
    close(stdin_);
    close(stdout_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A string or number field of the peers' JSON line.
  std::string Field(const std::string& key) const {
    size_t at = json_.find("\"" + key + "\": ");
    if (at == std::string::npos) throw std::runtime_error("no field " + key);
    at += key.size() + 4;
    if (json_[at] == '"') return json_.substr(at + 1, json_.find('"', at + 1) - at - 1);
    return json_.substr(at, json_.find_first_of(",}", at) - at);
  }
  std::string Url(const std::string& portField, const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + Field(portField) + "/" + path;
  }
  const std::string& Dir() const { return dir_; }

  // Sends one command line to peers that take commands, and returns their one-line answer.
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the loopback peers are gone");
    return ReadLine();
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  std::string dir_;
  std::string json_;
  int stdout_ = -1;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace rz::test
