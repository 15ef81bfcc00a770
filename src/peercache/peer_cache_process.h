// The agent's peer-cache download process: it looks for a file in its own cache, then asks the
// peers of its network, then falls back to the URL; and the one process-wide instance of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/settings.h"
#include "download/pelk_wget.h"
#include "peercache/peer_cache_network.h"

namespace rz {

namespace peercache {
class PeerCacheNode;
class PeerCacheStore;
class PeerKey;
}  // namespace peercache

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

// The names of the steps in the set ("wgsUrlFile"...), in step order.
std::vector<std::string> WgetStepNames(WgetSteps steps);
// The JSON array of those names.
std::string WgetStepsToText(WgetSteps steps);
// Where the file came from: "LocalPeercache", "Peercache", "Localcache", "AlreadyExisting" or "Default".
std::string WgetSourceType(WgetSteps steps);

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
  std::string keyPassword;
  std::string httpProxy;
  std::string bearerToken;
};

class PelkMGetProcess : public DownloadRoad {
 public:
  PelkMGetProcess(const PeerCacheSettings& settings, std::string secret, std::string secretHexa);
  ~PelkMGetProcess() override;
  PelkMGetProcess(const PelkMGetProcess&) = delete;
  PelkMGetProcess& operator=(const PelkMGetProcess&) = delete;

  // Switches of the process, set before it is published.
  bool peerMode = true;
  bool silent = false;
  bool trackNetwork = true;

  // The settings copy (Uuid included); fixed for the life of the process.
  const PeerCacheSettings& Settings() const { return settings_; }

  // Starts the service unless it runs, restarting it when the interface changed. A failure is
  // logged and tried again at the next start. True when the service runs afterwards.
  bool Start();
  // Stops the service; downloads still running go on without it.
  void Stop();
  bool Running() const;
  // The interface the service reported at its last start ("" before).
  std::string InterfaceText() const;
  // "<ip>:<port>" of the running service, "" when it does not run.
  std::string NodeAddress() const;
  // Restarts a running service whose interface changed or went away.
  void TrackNetwork();

  // Replaces the secret by this one, given in hexadecimal (a text that is not hexadecimal is
  // taken as it is); it takes effect for the next messages and, when running, at once.
  void SetSecretHexa(const std::string& secretHexa);

  // Downloads Url into destFile (in and out) trying the caches and the peers first when a hash
  // is given; the URL's errors propagate. `steps` receives what happened.
  bool Download(const std::string& url, std::string& destFile, const PelkWgetOptions& options, WgetSteps& steps);
  WgetSteps LastSteps() const { return lastSteps_; }
  // The peer-cache road of PelkWget: Download, then the file's source told to the progress
  // callback (or standard output) and to the audit hook.
  bool Fetch(const std::string& url, std::string& destFile, const PelkWgetOptions& options,
             const PrintProgressCallback& blockProgress, int64_t start) override;

  // A loopback address of the running service from which the file of (url, hash) can be read,
  // with the bearer that opens it; nothing when the service does not run or cannot serve it.
  std::optional<DirectLink> LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                             const LocalPeerRequestOptions& options);

 private:
  struct DirectEntry;
  std::shared_ptr<const peercache::PeerKey> Key() const;
  std::shared_ptr<peercache::PeerCacheNode> Node() const;
  bool FetchFromPeers(const std::string& destFile, const std::string& hashHex, const PelkWgetOptions& options,
                      WgetSteps& steps);
  int ServeDirect(const std::string& target, const std::string& bearer, const std::atomic<bool>& stopping,
                  std::string& file);

  const PeerCacheSettings settings_;
  std::shared_ptr<peercache::PeerCacheStore> store_;
  mutable std::mutex lock_;  // the members below
  std::string secret_;
  std::string secretHexa_;
  std::shared_ptr<const peercache::PeerKey> key_;
  std::shared_ptr<peercache::PeerCacheNode> node_;
  std::string interfaceText_;
  uint32_t lastPeer_ = 0;
  uint16_t lastPeerPort_ = 0;
  std::map<uint32_t, int64_t> rejectedUntil_;  // peers that failed, by address
  std::map<std::string, std::shared_ptr<DirectEntry>> direct_;  // by bearer token
  std::atomic<WgetSteps> lastSteps_{0};
};

using PelkMGetProcessPtr = std::shared_ptr<PelkMGetProcess>;

// The lock around replacing and starting the process-wide process.
std::mutex& PeerCacheLock();
// The process-wide process (null until InitPeerCache). Users keep the reference they got for as
// long as they use it, so replacing or freeing the process never pulls it from under them.
PelkMGetProcessPtr PeerCacheProcess();
// Replaces the process-wide process by a new one made from these values (not started); true.
bool InitPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const std::string& secret,
                   const std::string& secretHexa);
// InitPeerCache, then starts the new process; its peer mode.
bool InitAndStartPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const std::string& secret,
                           const std::string& secretHexa);
// Stops and drops the process-wide process; false when there was none.
bool FreePeerCache();

}  // namespace rz
