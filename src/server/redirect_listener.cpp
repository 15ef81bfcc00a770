// The redirect listener: one socket bound to loopback, one request served, bounded reads with a
// deadline, so that a silent or slow client cannot hold it past its time-out.
#include "server/redirect_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/exceptions.h"
#include "common/log.h"
#include "http/http_url.h"

namespace rz::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestHead = 16 * 1024;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, RemainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The request line and headers, or nothing when the client sent no complete head in time.
std::optional<std::string> ReadHead(int fd, Clock::time_point deadline) {
  std::string head;
  char buffer[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead || !WaitReadable(fd, deadline)) return std::nullopt;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    head.append(buffer, static_cast<size_t>(got));
  }
  return head;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    data.remove_prefix(static_cast<size_t>(sent));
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
    parameters.emplace(PercentDecode(name), PercentDecode(value));
  }
  return parameters;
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
  while (WaitReadable(socket_.Get(), deadline)) {
    UniqueFd client(accept4(socket_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    std::optional<std::string> head = ReadHead(client.Get(), deadline);
    if (!head) continue;
    std::string_view line(*head);
    line = line.substr(0, line.find_first_of("\r\n"));
    size_t space = line.find(' ');
    std::string_view method = line.substr(0, space);
    std::string_view target = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    if (method != "GET" && method != "POST") {
      Answer(client.Get(), 405, "Method Not Allowed", {});
      continue;
    }
    Answer(client.Get(), 200, "OK", page);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ParseQuery(target);
  }
  return std::nullopt;
}

}  // namespace rz::server
