// The peer-cache service: UDP answers, the HTTP side for peers and for local direct downloads.
#include "peercache/peer_cache_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/exceptions.h"
#include "common/log.h"
#include "common/encoding.h"
#include "peercache/peer_cache_random.h"

namespace rz::peercache {
namespace {

constexpr size_t kMaxRequestHead = 16384;
constexpr int kRequestTimeoutSeconds = 10;
constexpr size_t kSendChunk = 1 << 20;
constexpr const char* kPeerPrefix = "/peer/";

LogFamily& PeerLog() { return LogFamilyNamed("peercache"); }

int64_t UnixNow() { return time(nullptr); }

UniqueFd BoundSocket(int type, uint32_t address, uint16_t port) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) throw EPelkException(std::string("Peer cache: socket failed: ") + std::strerror(errno));
  int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (type == SOCK_DGRAM) setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (type == SOCK_STREAM && listen(fd.Get(), 64) != 0))
    throw EPelkException("Peer cache: unable to listen on " + Ipv4Text(address) + ":" + std::to_string(port) + ": " +
                         std::strerror(errno));
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void SendStatus(int fd, int status, const char* reason) {
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

const char* ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Reads the request head, bounded in size (and in time by the socket's receive time-out).
std::optional<PeerRequest> ReadRequest(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return std::nullopt;
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    head.append(buffer, static_cast<size_t>(count));
  }
  return ParseRequestHead(head);
}

}  // namespace

PeerCacheNode::PeerCacheNode(const PeerCacheSettings& settings, NetworkInterface network,
                             std::shared_ptr<const PeerKey> key, std::shared_ptr<PeerCacheStore> store, bool serve,
                             DirectHandler direct)
    : network_(std::move(network)),
      port_(static_cast<uint16_t>(settings.Port)),
      id_(RandomId()),
      limitClientCount_(settings.LimitClientCount),
      limitBytesPerSecond_(int64_t{settings.LimitMBPerSec} * 1048576),
      key_(std::move(key)),
      store_(std::move(store)),
      direct_(std::move(direct)) {
  if (!serve) return;
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw EPelkException("Peer cache: eventfd failed");
  udp_ = BoundSocket(SOCK_DGRAM, htonl(INADDR_ANY), port_);
  http_ = BoundSocket(SOCK_STREAM, network_.address, port_);
  if (network_.address != htonl(INADDR_LOOPBACK)) loopback_ = BoundSocket(SOCK_STREAM, htonl(INADDR_LOOPBACK), port_);
  udpThread_ = std::thread([this] { AnswerQueries(); });
  httpThread_ = std::thread([this] { AcceptConnections(); });
  PeerLog().Log(LogLevel::Info, "Peer cache started on " + network_.Text() + " port " + std::to_string(port_));
}

PeerCacheNode::~PeerCacheNode() {
  stopping_ = true;
  if (!wake_) return;
  uint64_t one = 1;
  if (write(wake_.Get(), &one, sizeof one) < 0) PeerLog().Log(LogLevel::Error, "Peer cache: unable to wake threads");
  if (udpThread_.joinable()) udpThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    for (Worker& worker : workers_) shutdown(worker.fd.Get(), SHUT_RDWR);
  }
  ReapWorkers(true);
  PeerLog().Log(LogLevel::Info, "Peer cache stopped on " + network_.Text());
}

std::string PeerCacheNode::Address() const { return Ipv4Text(network_.address) + ":" + std::to_string(port_); }

void PeerCacheNode::AnswerQueries() {
  char buffer[512];
  while (!stopping_) {
    pollfd waits[2] = {{udp_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_ || waits[1].revents) break;
    if (!(waits[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t size = recvfrom(udp_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (size <= 0) continue;
    std::optional<Message> query = key_->Decode(std::string_view(buffer, static_cast<size_t>(size)));
    if (!query) {
      // Another secret, another program or a forgery: peers without the secret get no answer.
      if (PeerLog().Enabled(LogLevel::Debug))
        PeerLog().Log(LogLevel::Debug, "Peer cache: ignored an unauthenticated datagram from " +
                                           Ipv4Text(from.sin_addr.s_addr));
      continue;
    }
    if (query->kind != MessageKind::Query || query->sender == id_ || !network_.SameSubnet(from.sin_addr.s_addr))
      continue;
    std::string hashHex = HexLower(query->hash);
    int64_t size64 = store_->SizeOf(hashHex);
    if (size64 < 0) continue;
    Message answer = *query;
    answer.kind = MessageKind::Answer;
    answer.sender = id_;
    answer.size = static_cast<uint64_t>(size64);
    answer.ipv4 = network_.address;
    answer.port = port_;
    std::string datagram = key_->Encode(answer);
    sendto(udp_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
    if (PeerLog().Enabled(LogLevel::Debug))
      PeerLog().Log(LogLevel::Debug, "Peer cache: told " + Ipv4Text(from.sin_addr.s_addr) + " we hold " + hashHex);
  }
}

void PeerCacheNode::AcceptConnections() {
  while (!stopping_) {
    pollfd waits[3] = {{wake_.Get(), POLLIN, 0}, {http_.Get(), POLLIN, 0}, {loopback_.Get(), POLLIN, 0}};
    int count = loopback_ ? 3 : 2;
    if (poll(waits, static_cast<nfds_t>(count), 1000) < 0 && errno != EINTR) break;
    if (stopping_ || waits[0].revents) break;
    ReapWorkers(false);
    for (int i = 1; i < count; ++i) {
      if (!(waits[i].revents & POLLIN)) continue;
      UniqueFd client(accept4(waits[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      timeval timeout{kRequestTimeoutSeconds, 0};
      setsockopt(client.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::lock_guard<std::mutex> guard(workersLock_);
      if (limitClientCount_ > 0 && static_cast<int>(workers_.size()) >= limitClientCount_) {
        SendStatus(client.Get(), 503, ReasonOf(503));
        continue;
      }
      Worker& worker = workers_.emplace_back();
      worker.fd = std::move(client);
      bool fromLoopback = waits[i].fd == loopback_.Get() || network_.address == htonl(INADDR_LOOPBACK);
      worker.thread = std::thread([this, &worker, fromLoopback] {
        try {
          Serve(worker, fromLoopback);
        } catch (const std::exception& error) {
          PeerLog().Log(LogLevel::Error, std::string("Peer cache request failed: ") + error.what());
        }
        worker.done = true;
      });
    }
  }
}

void PeerCacheNode::ReapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& worker : finished) worker.thread.join();
}

void PeerCacheNode::Serve(Worker& worker, bool fromLoopback) {
  const int fd = worker.fd.Get();
  std::optional<PeerRequest> request = ReadRequest(fd);
  if (!request) return SendStatus(fd, 400, ReasonOf(400));
  if (request->method != "GET" && request->method != "HEAD") return SendStatus(fd, 405, ReasonOf(405));
  std::string file;
  if (request->target.rfind(kPeerPrefix, 0) == 0) {
    std::string hashHex = request->target.substr(std::strlen(kPeerPrefix));
    if (!IsHashHex(hashHex)) return SendStatus(fd, 404, ReasonOf(404));
    if (!key_->CheckBearer(hashHex, request->bearer, UnixNow())) {
      PeerLog().Log(LogLevel::Warning, "Peer cache: refused a request without a valid bearer for " + hashHex);
      return SendStatus(fd, 403, ReasonOf(403));
    }
    std::optional<std::string> found = store_->Find(hashHex);
    if (!found) return SendStatus(fd, 404, ReasonOf(404));
    file = *found;
  } else if (fromLoopback && direct_) {
    int status = direct_(request->target, request->bearer, stopping_, file);
    if (file.empty()) return SendStatus(fd, status, ReasonOf(status));
  } else {
    return SendStatus(fd, 404, ReasonOf(404));
  }
  SendFile(fd, file, request->range, request->method == "HEAD");
}

void PeerCacheNode::SendFile(int fd, const std::string& path, const std::string& range, bool headOnly) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return SendStatus(fd, 404, ReasonOf(404));
  const int64_t size = info.st_size;
  int64_t offset = RangeStart(range);
  if (offset < 0 || (offset > 0 && offset >= size)) return SendStatus(fd, 416, ReasonOf(416));
  std::string head = offset > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) +
                                      "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\n");
  head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size - offset) +
          "\r\nConnection: close\r\n\r\n";
  if (!SendAll(fd, head) || headOnly) return;
  off_t position = offset;
  while (position < size && !stopping_) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(kSendChunk, size - position));
    if (limitBytesPerSecond_ > 0) {
      // One pace for the whole service: the limit bounds what the agent sends, not each peer.
      std::chrono::steady_clock::time_point sendAt;
      {
        std::lock_guard<std::mutex> guard(pacingLock_);
        auto now = std::chrono::steady_clock::now();
        sendAt = std::max(nextSend_, now);
        nextSend_ = sendAt + std::chrono::microseconds(static_cast<int64_t>(chunk) * 1000000 / limitBytesPerSecond_);
      }
      std::this_thread::sleep_until(sendAt);
    }
    ssize_t sent = sendfile(fd, file.Get(), &position, chunk);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
  }
}

}  // namespace rz::peercache
