// The peer-cache download process and the process-wide instance.
#include "peercache/peer_cache_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/cmdline.h"
#include "common/exceptions.h"
#include "common/exit_phase.h"
#include "common/log/log.h"
#include "common/log/log_setup.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "download/pelk_wget_direct.h"
#include "http/http_url.h"
#include "peercache/peer_cache_node.h"
#include "peercache/peer_cache_random.h"
#include "peercache/peer_cache_store.h"

namespace rz::peercache {
namespace {


constexpr std::array<const char*, 30> kStepNames = {
    "wgsUrlFile", "wgsFileName", "wgsHashed", "wgsAlreadExisting", "wgsFromCache", "wgsResume", "wgsHead",
    "wgsAbortResume", "wgsFromScratch", "wgsNewStream", "wgsDeleteFile", "wgsAlternateFromCache",
    "wgsAlternateLastPeer", "wgsAlternateBroadcast", "wgsAlternateGet", "wgsAlternateGetNext",
    "wgsAlternateSuccess", "wgsAlternateFailed", "wgsAlternateReset", "wgsAlternateAlreadyInCache",
    "wgsAlternateWrongSizeInCache", "wgsAlternateCopiedInCache", "wgsProgressive", "wgsProgressiveFailed", "wgsGet",
    "wgsSetDate", "wgsLastMod", "wgsAlternateRename", "wgsAlternateFailedRename", "wgsAlternateFailedCopyInCache"};

LogFamily& PeerLog() { return LogFamilyNamed("peercache"); }

}  // namespace

std::vector<std::string> WgetStepNames(WgetSteps steps) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kStepNames.size(); ++i)
    if (steps & (WgetSteps{1} << i)) names.emplace_back(kStepNames[i]);
  return names;
}

std::string WgetStepsToText(WgetSteps steps) {
  std::string text = "[";
  for (const std::string& name : WgetStepNames(steps)) text += (text.size() > 1 ? ",\"" : "\"") + name + "\"";
  return text + "]";
}

std::string WgetSourceType(WgetSteps steps) {
  if (steps & StepBit(WgetStep::AlternateSuccess))
    return steps & StepBit(WgetStep::AlternateFromCache) ? "LocalPeercache" : "Peercache";
  if (steps & StepBit(WgetStep::FromCache)) return "Localcache";
  if (steps & StepBit(WgetStep::AlreadyExisting)) return "AlreadyExisting";
  return "Default";
}

PelkMGetProcess::PelkMGetProcess(const PeerCacheSettings& settings, SecretText secret, SecretText secretHexa)
    : fetcher_(std::make_shared<PeerFetcher>(settings, std::move(secret), std::move(secretHexa))) {}

PelkMGetProcess::~PelkMGetProcess() { Stop(); }

bool PelkMGetProcess::Start() {
  std::optional<NetworkInterface> network;
  std::unique_ptr<PeerCacheNode> previous;
  const PeerCacheSettings& settings = Settings();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!peerMode) return false;
    if (!fetcher_->HasSecret()) {
      PeerLog().Log(LogLevel::Error, "Peer cache not started: the peercache secret is empty");
      return node_ != nullptr;
    }
    network = FindNetworkInterface(settings.InterfaceName, settings.InterfaceFilter);
    if (!network) {
      PeerLog().Log(LogLevel::Error, "Peer cache not started: no network interface " + settings.InterfaceName +
                                         (settings.InterfaceFilter.empty() ? "" : " matching " + settings.InterfaceFilter));
      return node_ != nullptr;
    }
    if (node_ && (!trackNetwork || node_->Network() == *network)) return true;
    if (node_) PeerLog().Log(LogLevel::Info, "Peer cache: the network changed to " + network->Text());
    previous.swap(node_);
    fetcher_->SetLocalService(std::nullopt);
  }
  // The old service is stopped outside the lock (its requests may need it) and frees its port.
  previous.reset();
  std::lock_guard<std::mutex> guard(lock_);
  if (node_) return true;  // another thread started it meanwhile
  interfaceText_ = network->Text();
  try {
    bool serve = !settings.Has(PeerCacheOption::NoServer);
    // The hooks hold the fetcher, never this process: a thread of the service may hold them last.
    NodeHooks hooks;
    hooks.direct = [fetcher = fetcher_](const std::string& target, const std::string& bearer,
                                        const std::atomic<bool>& stopping,
                                        std::string& file) { return fetcher->ServeDirect(target, bearer, stopping, file); };
    hooks.peerHeard = [fetcher = fetcher_] { fetcher->PeerHeard(); };
    node_ = std::make_unique<PeerCacheNode>(settings, *network, fetcher_->Key(), fetcher_->Store(), serve,
                                            std::move(hooks));
    fetcher_->SetLocalService(LocalService{node_->Network(), node_->Id(), node_->Port()});
  } catch (const std::exception& error) {
    PeerLog().Log(LogLevel::Error, std::string("Peer cache not started: ") + error.what());
  }
  return node_ != nullptr;
}

void PelkMGetProcess::Stop() {
  std::unique_ptr<PeerCacheNode> node;
  {
    std::lock_guard<std::mutex> guard(lock_);
    node.swap(node_);
    fetcher_->SetLocalService(std::nullopt);
  }
  // Joined outside the lock: a direct download being served may still ask the process.
  node.reset();
}

bool PelkMGetProcess::Running() const {
  std::lock_guard<std::mutex> guard(lock_);
  return node_ != nullptr;
}

std::string PelkMGetProcess::InterfaceText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return interfaceText_;
}

std::string PelkMGetProcess::NodeAddress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return node_ ? node_->Address() : std::string();
}

void PelkMGetProcess::CloseServiceCopiesInChild() {
  // Not under lock_, which a vanished thread may hold: the child runs no other thread.
  if (node_) node_->CloseCopiesInChild();
}

void PelkMGetProcess::TrackNetwork() {
  if (trackNetwork && Running()) Start();
}

void PelkMGetProcess::SetSecretHexa(const SecretText& secretHexa) { fetcher_->SetSecretHexa(secretHexa); }

bool PelkMGetProcess::Download(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
                               WgetSteps& steps) {
  return fetcher_->Download(url, destFile, options, steps, peerMode);
}

std::optional<DirectLink> PelkMGetProcess::LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                                            const LocalPeerRequestOptions& options) {
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!node_) return std::nullopt;
    port = node_->Port();
  }
  return fetcher_->LocalPeerRequest(url, hashHex, options, port);
}

// The process-wide process.

namespace {
PelkMGetProcessPtr& CurrentProcess() {
  static constinit ForkSafeLazy<PelkMGetProcessPtr> process;
  return process.Get();
}

// A forked child closes its copies of the parent's service and forgets the process without
// stopping it: stopping would wake the parent's threads through the eventfd both share, and
// join threads the child does not have.
void ForgetParentsProcessInChild() {
  PelkMGetProcessPtr& process = CurrentProcess();
  if (process) process->CloseServiceCopiesInChild();
  AbandonInChild(process);
}
}  // namespace

// Held while a service stops and joins its threads: a fork does not wait for it.
ForkSafeMutex& PeerCacheLock() {
  static constinit ForkSafeLazy<ForkSafeMutex> lock;
  return lock.Get([] { return ForkSafeMutex(AtFork::Renew, ForgetParentsProcessInChild); });
}

namespace {

// Stops the service at unload so that no thread of it outlives the module. At process exit it
// leaves them: they park at their next checkpoint, and a join would wait for ever (see
// common/exit_phase.h).
struct StopAtUnload {
  ~StopAtUnload() {
    if (ExitPhaseBegan()) return;
    PelkMGetProcessPtr process;
    {
      std::lock_guard<ForkSafeMutex> guard(PeerCacheLock());
      process.swap(CurrentProcess());
    }
    if (process) process->Stop();
  }
} stopAtUnload;
}  // namespace

PelkMGetProcessPtr PeerCacheProcess() {
  std::lock_guard<ForkSafeMutex> guard(PeerCacheLock());
  return CurrentProcess();
}

bool InitPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const SecretText& secret,
                   const SecretText& secretHexa) {
  PeerCacheSettings copy = settings;  // settings may belong to the process replaced below
  PelkMGetProcessPtr previous;
  {
    std::lock_guard<ForkSafeMutex> guard(PeerCacheLock());
    previous.swap(CurrentProcess());
    // The old service lets go of its port now; downloads holding the old process finish with it.
    if (previous) previous->Stop();
    std::string level = GetCmdParam("loglevel_peercache", "", GetGlobalSettings()->LogLevelPeerCache);
    SetupLogFamily("peercache", level, "peercache", "");
    copy.Uuid = uuid;
    auto process = std::make_shared<PelkMGetProcess>(copy, secret, secretHexa);
    process->peerMode = true;
    process->silent = false;
    process->trackNetwork = true;
    CurrentProcess() = std::move(process);
  }
  return true;
}

bool InitAndStartPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const SecretText& secret,
                           const SecretText& secretHexa) {
  if (!InitPeerCache(uuid, settings, secret, secretHexa)) return false;
  std::lock_guard<ForkSafeMutex> guard(PeerCacheLock());
  PelkMGetProcessPtr& process = CurrentProcess();
  if (process) process->Start();
  return process && process->peerMode;
}

bool FreePeerCache() {
  PelkMGetProcessPtr previous;
  {
    std::lock_guard<ForkSafeMutex> guard(PeerCacheLock());
    previous.swap(CurrentProcess());
  }
  if (!previous) return false;
  previous->Stop();
  return true;
}

}  // namespace rz::peercache
