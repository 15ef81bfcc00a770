// The peer-cache service: UDP answers, the HTTP(S) side for peers and for local direct downloads.
#include "peercache/peer_cache_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "common/log/log.h"
#include "common/net/wait_time.h"
#include "common/text/encoding.h"
#include "http/http_response.h"
#include "peercache/peer_cache_random.h"

namespace rz::peercache {
namespace {

// A request head must arrive whole within this time; a client that stalls loses its connection
// and never holds one of the serving slots, which only complete requests get.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// Connections still sending their head; past this the oldest is dropped.
constexpr size_t kMaxPendingHeads = 256;
// The most one send of a reply carries without a limit; under one, the most a turn carries, the
// round of turns bounding it first at all but high limits: each turn costs a wake-up.
constexpr size_t kSendChunk = 1 << 20;
constexpr size_t kMostTurnBytes = 4 * kSendChunk;
constexpr const char* kPeerPrefix = "/peer/";

LogFamily& PeerLog() { return LogFamilyNamed("peercache"); }

int64_t UnixNow() { return time(nullptr); }

UniqueFd BoundSocket(int type, uint32_t address, uint16_t port) {
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0));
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

// A reply of `status` alone, without a body.
std::string StatusReply(int status) {
  std::string_view reason = http::HttpReasonPhrase(status, http::ReasonNames::Rfc9110);
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The "Repr-Digest" header (RFC 9530) of a file named by its digest.
std::string ReprDigestHeader(const std::string& hashHex) {
  std::optional<std::string> raw = HexDecode(hashHex);
  if (!raw) return "";
  const char* algorithm = raw->size() == 32 ? "sha-256" : raw->size() == 20 ? "sha" : "md5";
  return std::string("Repr-Digest: ") + algorithm + "=:" + Base64Encode(*raw) + ":\r\n";
}

}  // namespace

PeerCacheNode::PeerCacheNode(const PeerCacheSettings& settings, NetworkInterface network,
                             std::shared_ptr<const PeerKey> key, std::shared_ptr<PeerCacheStore> store, bool serve,
                             NodeHooks hooks, ReplyTiming timing)
    : network_(std::move(network)),
      port_(static_cast<uint16_t>(settings.Port)),
      id_(RandomId()),
      limitClientCount_(settings.LimitClientCount),
      timing_(timing),
      noBan_(settings.Has(PeerCacheOption::NoBanIP)),
      verbose_(settings.Has(PeerCacheOption::VerboseLog)),
      reprDigest_(settings.Has(PeerCacheOption::HttpReprDigest)),
      key_(std::move(key)),
      store_(std::move(store)),
      hooks_(std::move(hooks)),
      // A fetching peer of this network gives up on a reply silent for its HTTP time-out.
      pace_(int64_t{settings.LimitMBPerSec} * 1048576,
            std::chrono::milliseconds(settings.HttpTimeoutMS > 0 ? settings.HttpTimeoutMS
                                                                 : PeerCacheSettings{}.HttpTimeoutMS),
            *timing.paceClock) {
  if (!serve) return;
  if (settings.Has(PeerCacheOption::SelfSignedHttps)) tls_ = std::make_unique<TlsIdentity>();
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw EPelkException("Peer cache: eventfd failed");
  udp_ = BoundSocket(SOCK_DGRAM, htonl(INADDR_ANY), port_);
  http_ = BoundSocket(SOCK_STREAM, network_.address, port_);
  if (network_.address != htonl(INADDR_LOOPBACK)) loopback_ = BoundSocket(SOCK_STREAM, htonl(INADDR_LOOPBACK), port_);
  udpThread_ = std::thread([this] { AnswerQueries(); });
  httpThread_ = std::thread([this] { AcceptConnections(); });
  PeerLog().Log(LogLevel::Info, "Peer cache started on " + network_.Text() + " port " + std::to_string(port_) +
                                    (tls_ ? " (https, self-signed)" : " (http)"));
}

PeerCacheNode::~PeerCacheNode() {
  stopping_ = true;
  if (!wake_) return;
  uint64_t one = 1;
  if (write(wake_.Get(), &one, sizeof one) < 0) PeerLog().Log(LogLevel::Error, "Peer cache: unable to wake threads");
  if (udpThread_.joinable()) udpThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
  pace_.Stop();       // a worker waiting for its turn gets none
  ReapWorkers(true);  // each worker sees the wake-up in its next wait
  PeerLog().Log(LogLevel::Info, "Peer cache stopped on " + network_.Text());
}

void PeerCacheNode::CloseCopiesInChild() {
  udp_.Reset();
  http_.Reset();
  loopback_.Reset();
  wake_.Reset();
  // A lock a vanished thread held stays held: those workers' copies then go with the child.
  std::unique_lock<std::mutex> guard(workersLock_, std::try_to_lock);
  if (!guard) return;
  for (Worker& worker : workers_)
    if (worker.connection) worker.connection->CloseCopy();
}

std::string PeerCacheNode::Address() const { return Ipv4Text(network_.address) + ":" + std::to_string(port_); }

void PeerCacheNode::Detail(const std::string& text) {
  LogLevel level = verbose_ ? LogLevel::Info : LogLevel::Debug;
  if (PeerLog().Enabled(level)) PeerLog().Log(level, text);
}

bool PeerCacheNode::Banned(uint32_t address) {
  std::lock_guard<std::mutex> guard(bansLock_);
  auto found = bannedUntil_.find(address);
  if (found == bannedUntil_.end()) return false;
  if (found->second > Clock::now()) return true;
  bannedUntil_.erase(found);
  return false;
}

void PeerCacheNode::Ban(uint32_t address, const std::string& why) {
  if (noBan_ || address == htonl(INADDR_LOOPBACK)) return;
  {
    std::lock_guard<std::mutex> guard(bansLock_);
    bannedUntil_[address] = Clock::now() + std::chrono::seconds(kBanSeconds);
  }
  PeerLog().Log(LogLevel::Warning, "Peer cache: banned " + Ipv4Text(address) + " for " +
                                       std::to_string(kBanSeconds) + " s: " + why);
}

void PeerCacheNode::AnswerQueries() {
  BlockSigpipeInThisThread();
  char buffer[512];
  while (!stopping_) {
    pollfd waits[2] = {{udp_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
    ParkIfExiting();  // see common/exit_phase.h
    if (stopping_ || waits[1].revents) break;
    if (!(waits[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t size = recvfrom(udp_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    if (size <= 0) continue;
    std::optional<Message> query = key_->Decode(std::string_view(buffer, static_cast<size_t>(size)));
    if (!query) {
      // Another secret, another program or a forgery: peers without the secret get no answer.
      // No ban: a datagram's source address is easily forged.
      Detail("Peer cache: ignored an unauthenticated datagram from " + Ipv4Text(from.sin_addr.s_addr));
      continue;
    }
    if (query->kind != MessageKind::Query || query->sender == id_ || !network_.SameSubnet(from.sin_addr.s_addr) ||
        Banned(from.sin_addr.s_addr))
      continue;
    if (hooks_.peerHeard) hooks_.peerHeard();
    std::string hashHex = HexLower(query->hash);
    int64_t size64 = store_->SizeOf(hashHex);
    if (size64 < 0) continue;
    Message answer = *query;
    answer.kind = MessageKind::Answer;
    answer.sender = id_;
    answer.size = static_cast<uint64_t>(size64);
    answer.ipv4 = network_.address;
    answer.port = port_;
    if (tls_) answer.pin = tls_->Pin();
    std::string datagram = key_->Encode(answer);
    sendto(udp_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
    Detail("Peer cache: told " + Ipv4Text(from.sin_addr.s_addr) + " we hold " + hashHex);
  }
}

void PeerCacheNode::AcceptConnections() {
  BlockSigpipeInThisThread();
  std::vector<std::unique_ptr<PeerConnection>> pending;
  std::vector<short> wanted;
  std::vector<pollfd> waits;
  while (!stopping_) {
    waits.clear();
    waits.push_back({wake_.Get(), POLLIN, 0});
    waits.push_back({http_.Get(), POLLIN, 0});
    if (loopback_) waits.push_back({loopback_.Get(), POLLIN, 0});
    const size_t listeners = waits.size();
    // Only a head's deadline needs a wake-up of its own: an idle service sleeps until a client
    // comes or it stops, since every wake-up costs the processor however little it does.
    Clock::time_point wakeAt = Clock::time_point::max();
    for (size_t i = 0; i < pending.size(); ++i) {
      waits.push_back({pending[i]->Fd(), wanted[i], 0});
      wakeAt = std::min(wakeAt, pending[i]->Deadline());
    }
    const int timeout = pending.empty() ? -1 : WaitMsUntil(wakeAt);
    if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) break;
    ParkIfExiting();  // see common/exit_phase.h
    if (stopping_ || waits[0].revents) break;
    ReapWorkers(false);
    for (size_t i = 1; i < listeners; ++i) {
      if (!(waits[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      UniqueFd client(accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&from), &fromSize, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client || Banned(from.sin_addr.s_addr)) continue;
      bool fromLoopback = waits[i].fd == loopback_.Get() || network_.address == htonl(INADDR_LOOPBACK);
      if (pending.size() >= kMaxPendingHeads) {
        pending.erase(pending.begin());
        wanted.erase(wanted.begin());
      }
      pending.push_back(std::make_unique<PeerConnection>(std::move(client), from.sin_addr.s_addr, fromLoopback,
                                                         Clock::now() + kHeadDeadline));
      wanted.push_back(POLLIN);
    }
    // Every pending connection goes on as far as it can; complete heads get a serving slot.
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < pending.size();) {
      PeerConnection::HeadState state = pending[i]->ReadHead(tls_ ? tls_->Context() : nullptr, wanted[i]);
      if (state == PeerConnection::HeadState::More && pending[i]->Deadline() > now) {
        ++i;
        continue;
      }
      if (state == PeerConnection::HeadState::Complete) Dispatch(std::move(pending[i]));
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
      wanted.erase(wanted.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void PeerCacheNode::Dispatch(std::unique_ptr<PeerConnection> connection) {
  std::lock_guard<std::mutex> guard(workersLock_);
  // A worker whose client has had all of its reply, and seen its connection close, is no longer
  // one of them, though the accepting thread has not joined it yet.
  const size_t underWay = static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& worker) { return !worker.done; }));
  // Also past what the limit's turns hold, whatever the count allows (none with 0): one more reply
  // would leave some client silent for longer than a fetcher bears.
  if ((limitClientCount_ > 0 && underWay >= static_cast<size_t>(limitClientCount_)) || !pace_.Holds(underWay + 1)) {
    // Said at once, never waited for: the accepting thread must not block on one client, nor wait
    // for a turn under the limit. So these few bytes go outside the limit, as the TLS handshake's
    // do: one short answer for each connection a client opens, at the pace it opens them.
    connection->SetDeadline(std::chrono::milliseconds(100));
    connection->Write(StatusReply(503), wake_.Get());
    return;
  }
  Worker& worker = workers_.emplace_back();
  worker.connection = std::move(connection);
  worker.thread = std::thread([this, &worker] {
    BlockSigpipeInThisThread();
    PeerConnection& connection = *worker.connection;
    try {
      std::optional<PeerRequest> request = ParseRequestHead(connection.Head());
      if (request) Serve(connection, *request);
      else SendStatus(connection, 400);
    } catch (const std::exception& error) {
      PeerLog().Log(LogLevel::Error, std::string("Peer cache request failed: ") + error.what());
    }
    // Closed here, not when the accepting thread next wakes to join the thread: it may sleep until
    // the next client comes. Done as it closes, so that a client asking again at once is counted
    // alone.
    std::lock_guard<std::mutex> guard(workersLock_);
    worker.connection.reset();
    worker.done = true;
  });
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

void PeerCacheNode::SendStatus(PeerConnection& connection, int status) {
  FileBytes none;
  SendPaced(connection, StatusReply(status), none);
}

void PeerCacheNode::Serve(PeerConnection& connection, const PeerRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return SendStatus(connection, 405);
  const bool headOnly = request.method == "HEAD";
  const std::string who = Ipv4Text(connection.Address());
  if (request.target.rfind(kPeerPrefix, 0) == 0) {
    std::string hashHex = request.target.substr(std::strlen(kPeerPrefix));
    if (!IsHashHex(hashHex)) return SendStatus(connection, 404);
    if (tls_ && !connection.Tls() && !connection.FromLoopback()) {
      // With our own HTTPS, files never cross the network in clear.
      Detail("Peer cache: refused a request in clear from " + who);
      return SendStatus(connection, 403);
    }
    if (!key_->CheckBearer(hashHex, request.bearer, UnixNow())) {
      PeerLog().Log(LogLevel::Warning, "Peer cache: refused a request of " + who + " without a valid bearer for " + hashHex);
      Ban(connection.Address(), "failed authentication");
      return SendStatus(connection, 403);
    }
    std::optional<std::string> found = store_->Find(hashHex);
    if (!found) return SendStatus(connection, 404);
    return SendFile(connection, *found, LowerHex(hashHex), request.range, headOnly);
  }
  if (connection.FromLoopback() && hooks_.direct) {
    std::string file;
    int status = hooks_.direct(request.target, request.bearer, stopping_, file);
    if (file.empty()) return SendStatus(connection, status);
    return SendFile(connection, file, "", request.range, headOnly);
  }
  SendStatus(connection, 404);
}

size_t PeerCacheNode::Pace(SharedPace::Reply& reply, int64_t left, PeerConnection& connection) {
  if (!pace_.Limited()) return static_cast<size_t>(std::min<int64_t>(left, kSendChunk));
  // One pace for the whole service: the limit bounds what the agent sends, not each peer. The wait
  // for the turn does not count against a client that had taken all it was given (see
  // PeerConnection::Paced).
  const Clock::time_point asked = Clock::now();
  const size_t bytes = reply.Take(static_cast<size_t>(std::min<int64_t>(left, kMostTurnBytes)));
  ParkIfExiting();  // see common/exit_phase.h
  return bytes > 0 && connection.Paced(Clock::now() - asked) ? bytes : 0;
}

bool PeerCacheNode::SendPaced(PeerConnection& connection, std::string_view head, FileBytes& body) {
  SharedPace::Reply underWay(pace_);
  for (int64_t left = static_cast<int64_t>(head.size()) + body.bytes; left > 0;) {
    if (stopping_) return false;
    size_t turn = Pace(underWay, left, connection);
    if (turn == 0) return false;
    left -= static_cast<int64_t>(turn);
    const size_t headPart = std::min(turn, head.size());
    if (headPart > 0 && !connection.Write(head.substr(0, headPart), wake_.Get())) return false;
    head.remove_prefix(headPart);
    turn -= headPart;
    if (turn > 0 && !connection.SendFile(body.file, body.position, turn, wake_.Get())) return false;
  }
  return true;
}

void PeerCacheNode::SendFile(PeerConnection& connection, const std::string& path, const std::string& hashHex,
                             const std::string& range, bool headOnly) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a FIFO is refused, not waited on
  struct stat info {};
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return SendStatus(connection, 404);
  const int64_t size = info.st_size;
  int64_t offset = RangeStart(range);
  if (offset < 0 || (offset > 0 && offset >= size)) return SendStatus(connection, 416);
  std::string head = offset > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) +
                                      "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"
                                : std::string("HTTP/1.1 200 OK\r\n");
  head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size - offset) +
          "\r\nConnection: close\r\n";
  if (reprDigest_ && !hashHex.empty()) head += ReprDigestHeader(hashHex);
  head += "\r\n";
  connection.SetDeadline(timing_.timeout, timing_.floorBytesPerSecond);
  FileBytes body{file.Get(), offset, headOnly ? 0 : size - offset};
  if (!SendPaced(connection, head, body)) {
    Detail("Peer cache: sending " + path + " to " + Ipv4Text(connection.Address()) + " stopped at byte " +
           std::to_string(body.position));
    return;
  }
  if (headOnly) return;
  Detail("Peer cache: sent " + path + " to " + Ipv4Text(connection.Address()) + " (" +
         std::to_string(size - offset) + " bytes" +
         (connection.Tls() ? ", https)" : ")") + (connection.KernelTls() ? " by kernel TLS" : ""));
}

}  // namespace rz::peercache
