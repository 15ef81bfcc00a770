// A small key/value cache server over HTTP/1.1 keep-alive on loopback, speaking the agent cache
// service's protocol, for the cache-client benchmark. Prints its port, serves until stdin closes.
//
// cpp-httplib parses each request and writes each reply; the connection loop around it is ours
// and lean, so that the server's own cost per request stays small beside the clients' and the
// ratios between clients show the clients: the library's own loop polls before every read and
// write (six polls a request), asks the kernel for both addresses of every request, and writes a
// reply's head and body as two segments, which wakes the client twice.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// One kept connection: reads come from a large buffer filled by blocking recv calls, writes
// gather until the reply is complete and leave in one send.
class BufferedStream : public httplib::Stream {
 public:
  explicit BufferedStream(int socket) : socket_(socket), in_(256 * 1024) { out_.reserve(4096); }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  // Waits for the next request's first bytes; false when the client closed or went quiet.
  bool WaitForRequest() { return start_ < end_ || Fill(); }

  ssize_t read(char* data, size_t size) override {
    if (start_ == end_ && !Fill()) return -1;
    size_t taken = std::min(size, end_ - start_);
    std::memcpy(data, in_.data() + start_, taken);
    start_ += taken;
    return static_cast<ssize_t>(taken);
  }

  // A large block (a reply body) goes out at once behind the gathered head, without a copy.
  ssize_t write(const char* data, size_t size) override {
    if (size < 16 * 1024) {
      out_.append(data, size);
      return static_cast<ssize_t>(size);
    }
    iovec parts[2] = {{out_.data(), out_.size()}, {const_cast<char*>(data), size}};
    bool sent = SendAll(parts, 2);
    out_.clear();
    return sent ? static_cast<ssize_t>(size) : -1;
  }

  bool Flush() {
    iovec part{out_.data(), out_.size()};
    bool sent = out_.empty() || SendAll(&part, 1);
    out_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return socket_; }

 private:
  // The next request is awaited by polling the socket for a while before sleeping in recv: a
  // sleeping server is woken by the scheduler, which costs every exchange the same tens of
  // microseconds whatever the client, and would hide the clients' own differences.
  bool Fill() {
    ssize_t got = -1;
    for (int spin = 0; spin < kSpins && got < 0; ++spin) {
      got = ::recv(socket_, in_.data(), in_.size(), MSG_DONTWAIT);
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (got < 0) got = ::recv(socket_, in_.data(), in_.size(), 0);
    if (got <= 0) return false;
    start_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
  }

  bool SendAll(iovec* parts, int count) {
    while (count > 0) {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
      if (sent < 0) return false;
      for (auto left = static_cast<size_t>(sent); count > 0 && left >= parts->iov_len; --count, ++parts)
        left -= parts->iov_len, sent -= static_cast<ssize_t>(parts->iov_len);
      if (count > 0) {
        parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
        parts->iov_len -= static_cast<size_t>(sent);
      }
    }
    return true;
  }

  static constexpr int kSpins = 20000;

  int socket_;
  std::vector<char> in_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string out_;
};

class LeanServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t socket) override {
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval idle{10, 0};  // a quiet client lets the worker go after the keep-alive time
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    BufferedStream stream(socket);
    bool closed = false;
    while (!closed && stream.WaitForRequest()) {
      if (!process_request(stream, false, closed, nullptr) || !stream.Flush()) break;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    return true;
  }
};

using Value = std::shared_ptr<std::string>;

}  // namespace

int main() {
  // Request bodies of 64 KiB grow and free a worker's heap on every request; trimmed back each
  // time, the pages fault in again (costly in a virtual machine). Freed memory stays instead.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  LeanServer server;
  std::unordered_map<std::string, Value> store;
  std::mutex lock;
  server.Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> hold(lock);
    Value& stored = store[request.get_param_value("key")];
    // Stored in place when no reply still sends the old value: no allocation per request.
    if (!stored || stored.use_count() > 1) stored = std::make_shared<std::string>();
    stored->assign(request.body);
    response.set_content("OK", "text/plain");
  });
  // Reads answered before routing: the library's routes match a regular expression per request
  // (a route is still needed for a body, which the library reads only after this handler).
  server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
    using Outcome = httplib::Server::HandlerResponse;
    if (request.method != "GET") return Outcome::Unhandled;
    std::lock_guard<std::mutex> hold(lock);
    auto found = store.find(request.get_param_value("key"));
    if (found == store.end()) {
      response.status = 404;
    } else if (found->second->empty()) {
      response.set_content("", "application/octet-stream");  // a provider of 0 bytes means "unknown length"
    } else {
      // The reply sends the stored bytes themselves, kept alive by this copy of the pointer.
      Value sent = found->second;
      response.set_content_provider(sent->size(), "application/octet-stream",
                                    [sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(sent->data() + offset, length);
                                    });
    }
    return Outcome::Handled;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::cout << port << std::endl;
  std::thread serving([&] { server.listen_after_bind(); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  serving.join();
  return 0;
}
