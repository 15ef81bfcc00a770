// The running peer-cache service of one agent: it answers its neighbours' broadcast queries for
// the files it holds and serves those files over HTTP, by hash, to peers that know the secret.
// On loopback it also serves the direct downloads that the local peer request handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/settings.h"
#include "common/unique_fd.h"
#include "peercache/peer_cache_network.h"
#include "peercache/peer_cache_protocol.h"
#include "peercache/peer_cache_store.h"

namespace rz::peercache {

// A direct download asked on loopback: the request target and the bearer. Fills the file to
// serve, or leaves it empty with an HTTP status. `stopping` turns true when the service stops.
using DirectHandler = std::function<int(const std::string& target, const std::string& bearer,
                                        const std::atomic<bool>& stopping, std::string& file)>;

class PeerCacheNode {
 public:
  // Binds the UDP and HTTP sockets on the interface (and HTTP on 127.0.0.1) and starts serving;
  // raises when a socket cannot be bound. Without `serve` the node only knows its network: the
  // agent then fetches from peers but serves nobody.
  PeerCacheNode(const PeerCacheSettings& settings, NetworkInterface network, std::shared_ptr<const PeerKey> key,
                std::shared_ptr<PeerCacheStore> store, bool serve, DirectHandler direct);
  ~PeerCacheNode();  // stops serving and waits for the running requests
  PeerCacheNode(const PeerCacheNode&) = delete;
  PeerCacheNode& operator=(const PeerCacheNode&) = delete;

  const NetworkInterface& Network() const { return network_; }
  uint16_t Port() const { return port_; }
  uint64_t Id() const { return id_; }
  std::string Address() const;  // "<ip>:<port>"

 private:
  struct Worker {
    std::thread thread;
    UniqueFd fd;
    std::atomic<bool> done{false};
  };

  void AnswerQueries();
  void AcceptConnections();
  void Serve(Worker& worker, bool fromLoopback);
  void SendFile(int fd, const std::string& path, const std::string& range, bool headOnly);
  void ReapWorkers(bool all);

  NetworkInterface network_;
  uint16_t port_;
  uint64_t id_;
  int limitClientCount_;
  int64_t limitBytesPerSecond_;
  std::shared_ptr<const PeerKey> key_;
  std::shared_ptr<PeerCacheStore> store_;
  DirectHandler direct_;
  UniqueFd udp_;
  UniqueFd http_;
  UniqueFd loopback_;
  UniqueFd wake_;  // eventfd that tells the threads to stop
  std::atomic<bool> stopping_{false};
  std::mutex workersLock_;
  std::list<Worker> workers_;
  std::mutex pacingLock_;
  std::chrono::steady_clock::time_point nextSend_{};
  std::thread udpThread_;
  std::thread httpThread_;
};

}  // namespace rz::peercache
