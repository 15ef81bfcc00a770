// The download side of the peer cache: the agent's own caches, then its peers, then the URL; and
// the direct links that the local service serves. It outlives the service that serves for it and
// never owns that service: a thread of the service may hold the last reference to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/keyed_mutexes.h"
#include "common/settings/settings.h"
#include "download/pelk_wget.h"
#include "peercache/peer_cache_network.h"

namespace rz::peercache {

// What one download went through, one bit per step in this order.
enum class WgetStep : uint8_t {
  UrlFile, FileName, Hashed, AlreadyExisting, FromCache, Resume, Head, AbortResume, FromScratch, NewStream,
  DeleteFile, AlternateFromCache, AlternateLastPeer, AlternateBroadcast, AlternateGet, AlternateGetNext,
  AlternateSuccess, AlternateFailed, AlternateReset, AlternateAlreadyInCache, AlternateWrongSizeInCache,
  AlternateCopiedInCache, Progressive, ProgressiveFailed, Get, SetDate, LastMod, AlternateRename,
  AlternateFailedRename, AlternateFailedCopyInCache,
};
using WgetSteps = uint32_t;
constexpr WgetSteps StepBit(WgetStep step) { return WgetSteps{1} << static_cast<unsigned>(step); }

// The direct address and bearer header line that the local peer request hands out.
struct DirectLink {
  std::string uri;
  std::string bearer;  // "Authorization: Bearer <token>"
};

// How the local service fetches the file of a direct link from its server.
struct LocalPeerRequestOptions {
  bool ignoreCertificateErrors = false;
  std::string caFile;
  std::string certificateFile;
  std::string privateKeyFile;
  SecretText keyPassword;
  std::string httpProxy;
  std::string bearerToken;
};

class PeerCacheStore;
class PeerKey;

// What the fetcher knows of the service running beside it.
struct LocalService {
  NetworkInterface network;
  uint64_t id = 0;
  uint16_t port = 0;
};

class PeerFetcher {
 public:
  PeerFetcher(const PeerCacheSettings& settings, SecretText secret, SecretText secretHexa);
  ~PeerFetcher();
  PeerFetcher(const PeerFetcher&) = delete;
  PeerFetcher& operator=(const PeerFetcher&) = delete;

  const PeerCacheSettings& Settings() const { return settings_; }
  const std::shared_ptr<PeerCacheStore>& Store() const { return store_; }
  std::shared_ptr<const PeerKey> Key() const;
  bool HasSecret() const;
  // See PelkMGetProcess::SetSecretHexa.
  void SetSecretHexa(const SecretText& secretHexa);

  // The service that runs now (nothing when none); told by the process at each start and stop.
  void SetLocalService(std::optional<LocalService> service);
  std::optional<LocalService> Local() const;
  // Another peer made itself known on the network.
  void PeerHeard() { heardPeer_ = true; }

  // See PelkMGetProcess::Download; `askPeers` is the process's peer mode.
  bool Download(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
                WgetSteps& steps, bool askPeers);

  std::optional<DirectLink> LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                             const LocalPeerRequestOptions& options, uint16_t port);
  int ServeDirect(const std::string& target, const std::string& bearer, const std::atomic<bool>& stopping,
                  std::string& file);
  // What serving the link of this bearer header line went through (0 when it was not served),
  // and the link is let go: the one who asked for it is done with it.
  WgetSteps FinishDirect(const std::string& bearer);

 private:
  struct DirectEntry;
  bool WorthAsking(const std::string& url, const download::PelkWgetOptions& options, WgetSteps& steps);
  bool FetchFromPeers(const std::string& destFile, const std::string& hashHex, const download::PelkWgetOptions& options,
                      WgetSteps& steps);
  // The peers' answers to a lookup of the hash; none when no lookup is made.
  std::vector<PeerAnswer> LookUp(const std::string& hashHex, const PeerKey& key, WgetSteps& steps);
  // The answers worth asking, in the order they are asked.
  std::vector<PeerAnswer> Candidates(const std::vector<PeerAnswer>& answers, WgetSteps& steps);
  // One try of one peer; true when the file came, and the peer is then the last that served.
  bool FetchFromPeer(const PeerAnswer& peer, const std::string& destFile, const std::string& hashHex,
                     const PeerKey& key, const download::PelkWgetOptions& options);
  void LeaveAside(uint32_t ipv4, bool misbehaved, const std::string& why);
  void Detail(const std::string& text) const;

  const PeerCacheSettings settings_;
  std::shared_ptr<PeerCacheStore> store_;
  std::atomic<bool> heardPeer_{false};
  KeyedMutexes hashGuards_;  // one download per hash at a time
  mutable std::mutex lock_;  // the members below
  SecretText secret_;
  SecretText secretHexa_;
  std::shared_ptr<const PeerKey> key_;
  std::optional<LocalService> local_;
  uint32_t lastPeer_ = 0;
  uint16_t lastPeerPort_ = 0;
  std::map<uint32_t, int64_t> asideUntil_;  // peers that failed or misbehaved, by address
  std::map<std::string, std::shared_ptr<DirectEntry>> direct_;  // by bearer token
};

}  // namespace rz::peercache
