// UDP sockets of the connectionless pings: each one connected to its controller, so that the
// kernel drops datagrams from any other sender.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace rz::ldap {

// The largest answer read; a NetLogon answer is far smaller.
inline constexpr size_t kCldapMaxAnswer = 2000;

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host" or "host:port" at its first ":"; an absent or empty port becomes `defaultPort`.
HostPort SplitHostPort(std::string_view server, std::string_view defaultPort = "389");

class CldapSocket {
 public:
  // Resolves `host` and `port` for UDP and connects a socket to the first address that takes
  // one; nothing when the name does not resolve or no socket can be made.
  static std::optional<CldapSocket> Open(const std::string& host, const std::string& port);

  int Fd() const { return fd_.Get(); }
  bool Send(std::string_view datagram) const;
  // One datagram, waiting at most `timeoutMs` (0: only what has arrived already); nothing on
  // time-out or a socket error (such as a refused port).
  std::optional<std::string> Receive(int timeoutMs) const;
  // The numeric address of the peer.
  const std::string& PeerAddress() const { return peer_; }

 private:
  CldapSocket(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

  UniqueFd fd_;
  std::string peer_;
};

// Milliseconds of a monotonic clock.
int64_t MonotonicMs();

}  // namespace rz::ldap
