// Loopback ports for the servers a test starts, picked by the same rule as tests/peers/common.py.
//
// A port found free is free only until someone binds it. Ports handed out by the kernel for
// outgoing connections and binds to port 0 come from its ephemeral range, so a pick below that
// range can only be taken by another pick, which a random choice over thousands of ports makes
// rare; code under test that binds the port itself is still started through StartOnFreePort,
// which tries fresh ports when the bind loses anyway. A listener the test makes itself needs no
// pick at all: BindAnyPort binds port 0 and keeps the socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/unique_fd.h"

namespace rz::test {

// The protocols a server binds on its port: it must be free for each of them.
enum class Protocols { Tcp = 1, Udp = 2, TcpAndUdp = 3 };

struct PortRange {
  int low = 32768;
  int high = 60999;
};

// The range the kernel takes local ports from, or the usual default when it cannot be read.
inline PortRange EphemeralPorts() {
  PortRange range;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange read;
  if (in >> read.low >> read.high && read.low > 0 && read.low <= read.high && read.high <= 65535) range = read;
  return range;
}

// A socket of `type` bound to `address`:`port`, or an invalid one when the bind fails.
inline UniqueFd BindSocket(int type, uint16_t port, uint32_t address = htonl(INADDR_LOOPBACK)) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return UniqueFd();
  return fd;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) throw std::runtime_error("getsockname failed");
  return ntohs(local.sin_port);
}

// A socket the test serves on itself: bound to a port of the kernel's choice on `address` and
// kept, so no one can take the port from it (TCP ones listening). Read the port with BoundPort.
inline UniqueFd BindAnyPort(int type, uint32_t address = htonl(INADDR_LOOPBACK)) {
  UniqueFd fd = BindSocket(type, 0, address);
  if (!fd || (type == SOCK_STREAM && listen(fd.Get(), 64) != 0)) throw std::runtime_error("cannot bind port 0");
  return fd;
}

// True when nothing holds `port` for any of `protocols`, on any address: the probe binds the
// wildcard address, which fails when a socket holds the port on any one of them.
inline bool PortIsFree(uint16_t port, Protocols protocols) {
  const int wanted = static_cast<int>(protocols);
  if ((wanted & static_cast<int>(Protocols::Tcp)) && !BindSocket(SOCK_STREAM, port, htonl(INADDR_ANY))) return false;
  if ((wanted & static_cast<int>(Protocols::Udp)) && !BindSocket(SOCK_DGRAM, port, htonl(INADDR_ANY))) return false;
  return true;
}

// A port free for every protocol of `protocols`, picked at random below the ephemeral range (and
// above the privileged ports), so that no outgoing connection and no bind to port 0 can take it
// before the server binds it. When that range is too small to pick from, a port the kernel
// hands out that is free for every protocol asked.
inline uint16_t FreePort(Protocols protocols = Protocols::Tcp) {
  const PortRange ephemeral = EphemeralPorts();
  if (ephemeral.low - 1 >= 20000) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> below(10000, ephemeral.low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<uint16_t>(below(random));
      if (PortIsFree(port, protocols)) return port;
    }
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port = 0;
    if (const UniqueFd any = BindSocket(SOCK_STREAM, 0)) port = BoundPort(any.Get());
    if (port != 0 && PortIsFree(port, protocols)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

constexpr int kStartAttempts = 5;

// For code under test that binds its port itself: calls `start(port)` on fresh ports from
// FreePort until it returns true (started) and returns that port; another test may have taken a
// port between the pick and the bind. Throws when no attempt started.
template <class Start>
uint16_t StartOnFreePort(Protocols protocols, Start&& start, int attempts = kStartAttempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const uint16_t port = FreePort(protocols);
    if (start(port)) return port;
  }
  throw std::runtime_error("the server did not start on " + std::to_string(attempts) + " fresh ports");
}

}  // namespace rz::test
