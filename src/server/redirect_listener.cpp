// The redirect listener: one socket bound to loopback, one request served, every connection
// watched at once and bounded, so that a silent or slow client cannot hold it past its time-out
// nor hold back another client.
#include "server/redirect_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/exceptions.h"
#include "common/log/log.h"
#include "common/net/arrival_deadline.h"
#include "common/net/send_queue.h"
#include "common/net/wait_time.h"
#include "http/http_url.h"

namespace rz::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestHead = 16 * 1024;
// Connections held at once while no request has come; a browser opens a few spare ones.
constexpr size_t kMaxPendingConnections = 16;
// How long the answer may take to leave, plus what the bytes the client takes earn at the floor
// rate: a client that reads nothing, or a byte now and then, cannot hold the listener.
constexpr int64_t kSendTimeoutMs = 5000;

// A connection accepted and its request head so far.
struct PendingConnection {
  UniqueFd fd;
  std::string head;
};

bool HeadComplete(const std::string& head) {
  return head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
}

// Reads what has arrived; false when the connection is done with: closed, failed or too long.
bool ReadArrived(PendingConnection& connection) {
  char buffer[2048];
  for (;;) {
    ssize_t got = recv(connection.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    connection.head.append(buffer, static_cast<size_t>(got));
    return connection.head.size() <= kMaxRequestHead || HeadComplete(connection.head);
  }
}

void SendAll(int fd, std::string_view data) {
  ArrivalDeadline deadline(kSendTimeoutMs, kSlowestLinkBytesPerSecond);
  RequestIntake intake(fd);
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      intake.Wrote(sent);
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const Clock::time_point now = Clock::now();
    intake.Credit(deadline, now);
    if (deadline.Passed(now)) return;
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, WaitMsUntil(deadline.When(), now)) < 0 && errno != EINTR) return;
  }
}

void Answer(int fd, int status, const char* reason, const std::string& body) {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

QueryParameters ParseQuery(std::string_view target) {
  QueryParameters parameters;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return parameters;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    std::string name(pair.substr(0, equals)), value(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    for (std::string* part : {&name, &value})
      for (char& c : *part)
        if (c == '+') c = ' ';
    parameters.emplace(http::PercentDecode(name), http::PercentDecode(value));
  }
  return parameters;
}

// Answers one request: the query of a GET or POST, nothing (after a 405) for another method.
std::optional<QueryParameters> AnswerRequest(int fd, std::string_view head, const std::string& page) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  size_t space = line.find(' ');
  std::string_view method = line.substr(0, space);
  std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  if (method != "GET" && method != "POST") {
    Answer(fd, 405, "Method Not Allowed", {});
    return std::nullopt;
  }
  Answer(fd, 200, "OK", page);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ParseQuery(target);
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

RedirectListener::RedirectListener(const std::string& host, int port) {
  if (!IsLoopbackHost(host)) throw EPelkException("The redirect listener only listens on loopback, not on " + host);
  bool v6 = host == "::1";
  socket_ = UniqueFd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_) throw EPelkException(std::string("Unable to create the redirect listener: ") + strerror(errno));
  int on = 1;
  setsockopt(socket_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    bound = bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr);
    bound = bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(socket_.Get(), 8) != 0)
    throw EPelkException("Unable to listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno));
}

std::optional<QueryParameters> RedirectListener::WaitForRedirect(int timeoutSeconds, const std::string& page) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));
  // Every connection is watched at once: a browser opens spare ones it may never use, and one
  // of them must not hold back the one that carries the redirect.
  std::vector<PendingConnection> pending;
  std::vector<pollfd> watched;
  for (;;) {
    watched.assign(1, pollfd{socket_.Get(), POLLIN, 0});
    for (const PendingConnection& connection : pending) watched.push_back(pollfd{connection.fd.Get(), POLLIN, 0});
    // A wait longer than poll() takes is made in turns: only the deadline ends it.
    int ready = poll(watched.data(), watched.size(), WaitMsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (ready == 0 && Clock::now() >= deadline)) return std::nullopt;
    if (ready == 0) continue;
    // The connections in the order they came; the first GET or POST among them ends the wait.
    size_t watchedCount = pending.size();
    for (size_t i = 0, polled = 1; polled <= watchedCount; ++polled) {
      PendingConnection& connection = pending[i];
      if (watched[polled].revents && !ReadArrived(connection)) {
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (!HeadComplete(connection.head)) {
        ++i;
        continue;
      }
      PendingConnection answered = std::move(connection);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      if (std::optional<QueryParameters> redirect = AnswerRequest(answered.fd.Get(), answered.head, page))
        return redirect;
    }
    if (watched[0].revents & POLLIN) {
      UniqueFd client(accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // The oldest idle connection makes room: the newest is the likeliest to carry the redirect.
      if (pending.size() >= kMaxPendingConnections) pending.erase(pending.begin());
      pending.push_back(PendingConnection{std::move(client), {}});
    }
  }
}

}  // namespace rz::server
