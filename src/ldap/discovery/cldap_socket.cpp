// Connected UDP sockets for the connectionless pings.
#include "ldap/discovery/cldap_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace rz::ldap {
namespace {

// This deleter lets the getaddrinfo list be freed on every return from Open, including the one
// that returns a socket.
struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// NI_NUMERICHOST gives the address as text without a reverse lookup. The result is empty when
// conversion fails.
std::string NumericHost(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST] = "";
  if (getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

}  // namespace

// The split is made at the first ":". "dc1:636" gives dc1 and 636, while "dc1" and "dc1:" both
// take `defaultPort`.
HostPort SplitHostPort(std::string_view server, std::string_view defaultPort) {
  HostPort parts{std::string(server), {}};
  if (const size_t colon = server.find(':'); colon != std::string_view::npos) {
    parts.host = std::string(server.substr(0, colon));
    parts.port = std::string(server.substr(colon + 1));
  }
  if (parts.port.empty()) parts.port = std::string(defaultPort);
  return parts;
}

// An empty host is refused before any lookup. Each resolved address is tried in turn, and a socket
// or connect failure moves on to the next. Connecting a UDP socket only fixes its peer, so no
// packet is sent here.
std::optional<CldapSocket> CldapSocket::Open(const std::string& host, const std::string& port) {
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  for (const addrinfo* address = found; address; address = address->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    UniqueFd fd(socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!fd) continue;
    if (connect(fd.Get(), address->ai_addr, address->ai_addrlen) != 0) continue;
    return CldapSocket(std::move(fd), NumericHost(address->ai_addr, address->ai_addrlen));
  }
  return std::nullopt;
}

bool CldapSocket::Send(std::string_view datagram) const {
  ssize_t sent;
  // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. The call is retried on EINTR, and the
  // result is true only when the whole datagram went out.
  do sent = send(fd_.Get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(datagram.size());
}

std::optional<std::string> CldapSocket::Receive(int timeoutMs) const {
  pollfd wait{fd_.Get(), POLLIN, 0};
  int ready;
  // A negative time-out is treated as 0, which means an immediate check.
  do ready = poll(&wait, 1, timeoutMs < 0 ? 0 : timeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // The buffer holds kCldapMaxAnswer bytes. A longer datagram is cut to that size by recv, and the
  // string is shrunk to the bytes received.
  std::string answer(kCldapMaxAnswer, '\0');
  ssize_t got;
  // MSG_DONTWAIT keeps recv from blocking if the datagram reported ready is gone, and that case
  // returns nothing.
  do got = recv(fd_.Get(), answer.data(), answer.size(), MSG_DONTWAIT);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  answer.resize(static_cast<size_t>(got));
  return answer;
}

int64_t MonotonicMs() {
  // steady_clock is used, so deadlines built on this value are not moved by changes to the wall
  // clock.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rz::ldap
