// The agent's peer-cache download process: it looks for a file in its own cache, then asks the
// peers of its network, then falls back to the URL; and the one process-wide instance of it.
// The process owns its running service; the service's threads reach only the fetcher, so a
// service is always stopped and joined by a thread of its own owner, never by one of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fork_safety.h"
#include "common/settings/settings.h"
#include "download/pelk_wget.h"
#include "peercache/peer_cache_fetcher.h"
#include "peercache/peer_cache_network.h"

namespace rz::peercache {

class PeerCacheNode;

// The names of the steps in the set ("wgsUrlFile"...), in step order.
std::vector<std::string> WgetStepNames(WgetSteps steps);
// The JSON array of those names.
std::string WgetStepsToText(WgetSteps steps);
// Where the file came from: "LocalPeercache", "Peercache", "Localcache", "AlreadyExisting" or "Default".
std::string WgetSourceType(WgetSteps steps);

class PelkMGetProcess : public download::DownloadRoad {
 public:
  PelkMGetProcess(const PeerCacheSettings& settings, SecretText secret, SecretText secretHexa);
  ~PelkMGetProcess() override;
  PelkMGetProcess(const PelkMGetProcess&) = delete;
  PelkMGetProcess& operator=(const PelkMGetProcess&) = delete;

  // Switches of the process, set before it is published.
  bool peerMode = true;
  bool silent = false;
  bool trackNetwork = true;

  // The settings copy (Uuid included); fixed for the life of the process.
  const PeerCacheSettings& Settings() const { return fetcher_->Settings(); }

  // Starts the service unless it runs, restarting it when the interface changed. A failure is
  // logged and tried again at the next start. True when the service runs afterwards.
  bool Start();
  // Stops the service and waits for its threads; downloads still running go on without it.
  void Stop();
  bool Running() const;
  // The interface the service reported at its last start ("" before).
  std::string InterfaceText() const;
  // "<ip>:<port>" of the running service, "" when it does not run.
  std::string NodeAddress() const;
  // Restarts a running service whose interface changed or went away.
  void TrackNetwork();
  // In a forked child: see PeerCacheNode::CloseCopiesInChild.
  void CloseServiceCopiesInChild();

  // Replaces the secret by this one, given in hexadecimal (a text that is not hexadecimal is
  // taken as it is); it takes effect for the next messages and, when running, at once.
  void SetSecretHexa(const SecretText& secretHexa);

  // Downloads Url into destFile (in and out) trying the caches and the peers first when a hash
  // is given; the URL's errors propagate. `steps` receives what happened.
  bool Download(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
                WgetSteps& steps);
  // The peer-cache road of PelkWget: Download, then the file's source told to the progress
  // callback (or standard output) and to the audit hook.
  bool Fetch(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
             const download::PrintProgressCallback& blockProgress, int64_t start) override;

  // A loopback address of the running service from which the file of (url, hash) can be read,
  // with the bearer that opens it; nothing when the service does not run or cannot serve it.
  std::optional<DirectLink> LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                             const LocalPeerRequestOptions& options);
  // What serving this link went through (0 when it was not served); the link is let go.
  WgetSteps FinishDirect(const DirectLink& link) { return fetcher_->FinishDirect(link.bearer); }

 private:

  const std::shared_ptr<peercache::PeerFetcher> fetcher_;
  mutable std::mutex lock_;  // the members below
  std::unique_ptr<peercache::PeerCacheNode> node_;
  std::string interfaceText_;
};

using PelkMGetProcessPtr = std::shared_ptr<PelkMGetProcess>;

// The lock around replacing and starting the process-wide process. A forked child starts with
// none: the service it would find is the parent's.
ForkSafeMutex& PeerCacheLock();
// The process-wide process (null until InitPeerCache). Users keep the reference they got for as
// long as they use it, so replacing or freeing the process never pulls it from under them.
PelkMGetProcessPtr PeerCacheProcess();
// Replaces the process-wide process by a new one made from these values (not started); true.
bool InitPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const SecretText& secret,
                   const SecretText& secretHexa);
// InitPeerCache, then starts the new process; its peer mode.
bool InitAndStartPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const SecretText& secret,
                           const SecretText& secretHexa);
// Stops and drops the process-wide process; false when there was none.
bool FreePeerCache();

}  // namespace rz::peercache
