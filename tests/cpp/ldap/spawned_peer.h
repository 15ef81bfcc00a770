// A peer program the test starts (a fake controller, a DNS server), stopped by its process id
// when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace rz::test {

class SpawnedPeer {
 public:
  // Runs `argv`; its standard input stays open until the peer is stopped, its standard output
  // is read by ReadLine.
  explicit SpawnedPeer(const std::vector<std::string>& argv) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    toPeer_.Reset(input[1]);
    fromPeer_.Reset(output[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (failed) throw std::runtime_error("cannot start " + argv[0]);
  }
  SpawnedPeer(const SpawnedPeer&) = delete;
  SpawnedPeer& operator=(const SpawnedPeer&) = delete;
  ~SpawnedPeer() {
    toPeer_.Reset();
    if (pid_ <= 0) return;  // reaped by Ended: the number may be another process's by now
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // True once the peer has ended (a server whose port was taken, say); it is reaped then.
  bool Ended() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  // One line of the peer's output, without its end; empty when none comes within 20 s.
  std::string ReadLine() {
    std::string line;
    char c;
    pollfd wait{fromPeer_.Get(), POLLIN, 0};
    while (poll(&wait, 1, 20000) == 1 && read(fromPeer_.Get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd toPeer_, fromPeer_;
};

}  // namespace rz::test
