// The running peer-cache service of one agent: it answers its neighbours' broadcast queries for
// the files it holds and serves those files by hash to peers that know the secret, over TLS with
// its own pinned key when asked. On loopback it also serves the direct downloads that the local
// peer request handed out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/settings/settings.h"
#include "common/unique_fd.h"
#include "peercache/peer_cache_connection.h"
#include "peercache/peer_cache_network.h"
#include "peercache/peer_cache_pace.h"
#include "peercache/peer_cache_protocol.h"
#include "peercache/peer_cache_store.h"
#include "peercache/peer_cache_tls.h"

namespace rz::peercache {

// A direct download asked on loopback: the request target and the bearer. Fills the file to
// serve, or leaves it empty with an HTTP status. `stopping` turns true when the service stops.
using DirectHandler = std::function<int(const std::string& target, const std::string& bearer,
                                        const std::atomic<bool>& stopping, std::string& file)>;

// How long a reply may take: `timeout`, plus the time each byte the client takes earns at
// `floorBytesPerSecond`, the slowest rate a peer may read at. The time the service holds a reply
// back on its own rate limit does not count against a client that had taken all it was given:
// sharing the limit among many clients is the service's doing, not theirs. A client that had not
// is slow of its own, and its deadline runs on (see PeerConnection::Paced).
struct ReplyTiming {
  std::chrono::milliseconds timeout{30000};
  int64_t floorBytesPerSecond = 64 * 1024;
  // The clock the turns under the rate limit are given on: a test's own, or the steady clock.
  const PaceClock* paceClock = &PaceClock::Steady();
};

// What the service calls back into. The callees must not own the service: its threads may hold
// the last reference to them, and a service joins its own threads when it goes.
struct NodeHooks {
  DirectHandler direct;
  std::function<void()> peerHeard;  // another peer of the network made itself known
};

class PeerCacheNode {
 public:
  // Binds the UDP and HTTP sockets on the interface (and HTTP on 127.0.0.1) and starts serving;
  // raises when a socket cannot be bound. Without `serve` the node only knows its network: the
  // agent then fetches from peers but serves nobody.
  PeerCacheNode(const PeerCacheSettings& settings, NetworkInterface network, std::shared_ptr<const PeerKey> key,
                std::shared_ptr<PeerCacheStore> store, bool serve, NodeHooks hooks, ReplyTiming timing = {});
  ~PeerCacheNode();  // stops serving and waits for the running requests
  PeerCacheNode(const PeerCacheNode&) = delete;
  PeerCacheNode& operator=(const PeerCacheNode&) = delete;

  const NetworkInterface& Network() const { return network_; }
  uint16_t Port() const { return port_; }
  uint64_t Id() const { return id_; }
  std::string Address() const;  // "<ip>:<port>"
  // In a forked child, where the service is the parent's: closes this process's copies of its
  // sockets and of its wake-up eventfd, so that the child can neither stop the parent's threads
  // nor keep its port or its clients' connections open. The node is then left, never destroyed.
  void CloseCopiesInChild();

 private:
  struct Worker {
    std::thread thread;
    std::unique_ptr<PeerConnection> connection;
    std::atomic<bool> done{false};
  };

  void AnswerQueries();
  void AcceptConnections();
  void Dispatch(std::unique_ptr<PeerConnection> connection);
  void Serve(PeerConnection& connection, const PeerRequest& request);
  void SendStatus(PeerConnection& connection, int status);
  void SendFile(PeerConnection& connection, const std::string& path, const std::string& hashHex,
                const std::string& range, bool headOnly);
  // Waits for the next turn of `reply`, to `connection`, which has `left` bytes to send under the
  // service's limit; gives the bytes the turn carries, 0 when the service stops or the client has
  // let its deadline pass.
  size_t Pace(SharedPace::Reply& reply, int64_t left, PeerConnection& connection);
  // What a reply sends of a file after its head: `bytes` from `position`, which moves on as they go.
  struct FileBytes {
    int file = -1;
    off_t position = 0;
    int64_t bytes = 0;
  };
  // Sends `head` and then `body` in the turns of a reply under the service's limit: every byte
  // counts against it, the head's with the body's first. False when the service stops, the client
  // went away or let its deadline pass.
  bool SendPaced(PeerConnection& connection, std::string_view head, FileBytes& body);
  void ReapWorkers(bool all);
  bool Banned(uint32_t address);
  void Ban(uint32_t address, const std::string& why);
  void Detail(const std::string& text);

  NetworkInterface network_;
  uint16_t port_;
  uint64_t id_;
  int limitClientCount_;
  ReplyTiming timing_;
  bool noBan_;
  bool verbose_;
  bool reprDigest_;
  std::shared_ptr<const PeerKey> key_;
  std::shared_ptr<PeerCacheStore> store_;
  NodeHooks hooks_;
  std::unique_ptr<TlsIdentity> tls_;
  UniqueFd udp_;
  UniqueFd http_;
  UniqueFd loopback_;
  UniqueFd wake_;  // eventfd that tells the threads to stop
  std::atomic<bool> stopping_{false};
  std::mutex workersLock_;
  std::list<Worker> workers_;
  SharedPace pace_;
  std::mutex bansLock_;
  std::map<uint32_t, Clock::time_point> bannedUntil_;
  std::thread udpThread_;
  std::thread httpThread_;
};

}  // namespace rz::peercache
