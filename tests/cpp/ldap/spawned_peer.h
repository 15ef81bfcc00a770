// A peer program the test starts (a fake controller, a DNS server), stopped by its process id
// when the test ends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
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

// A UDP port of 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace rz::test
