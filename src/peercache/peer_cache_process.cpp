// The peer-cache download process and the process-wide instance.
#include "peercache/peer_cache_process.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/cmdline.h"
#include "common/exceptions.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "common/no_destructor.h"
#include "common/paths.h"
#include "http/http_url.h"
#include "download/pelk_wget_direct.h"
#include "peercache/peer_cache_node.h"
#include "peercache/peer_cache_random.h"
#include "peercache/peer_cache_store.h"

namespace rz {
namespace {

using namespace peercache;

constexpr std::array<const char*, 30> kStepNames = {
    "wgsUrlFile", "wgsFileName", "wgsHashed", "wgsAlreadExisting", "wgsFromCache", "wgsResume", "wgsHead",
    "wgsAbortResume", "wgsFromScratch", "wgsNewStream", "wgsDeleteFile", "wgsAlternateFromCache",
    "wgsAlternateLastPeer", "wgsAlternateBroadcast", "wgsAlternateGet", "wgsAlternateGetNext",
    "wgsAlternateSuccess", "wgsAlternateFailed", "wgsAlternateReset", "wgsAlternateAlreadyInCache",
    "wgsAlternateWrongSizeInCache", "wgsAlternateCopiedInCache", "wgsProgressive", "wgsProgressiveFailed", "wgsGet",
    "wgsSetDate", "wgsLastMod", "wgsAlternateRename", "wgsAlternateFailedRename", "wgsAlternateFailedCopyInCache"};

// How long a direct link handed out by the local peer request stays usable.
constexpr int64_t kDirectLinkSeconds = 600;

LogFamily& PeerLog() { return LogFamilyNamed("peercache"); }

int64_t UnixNow() { return time(nullptr); }

// The effective key: the plain secret, else the hexadecimal one decoded (or taken as it is when
// it is not hexadecimal).
std::string EffectiveSecret(const std::string& secret, const std::string& secretHexa) {
  if (!secret.empty()) return secret;
  return HexToBytes(secretHexa).value_or(secretHexa);
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Copies a verified cached file to destFile through "<dest>.part", so that a reader never sees
// half a file.
bool CopyFromCache(const std::string& cached, const std::string& destFile) {
  std::string part = destFile + ".part";
  unlink(part.c_str());
  if (CopyFileData(cached, part) && rename(part.c_str(), destFile.c_str()) == 0) return true;
  unlink(part.c_str());
  return false;
}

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

struct PelkMGetProcess::DirectEntry {
  std::string url;
  std::string hashHex;
  std::string target;  // the request target the link names
  LocalPeerRequestOptions options;
  int64_t expires = 0;
  std::mutex fetching;  // one download per link at a time
  ~DirectEntry() { Wipe(options.keyPassword); }
};

PelkMGetProcess::PelkMGetProcess(const PeerCacheSettings& settings, std::string secret, std::string secretHexa)
    : settings_(settings),
      store_(std::make_shared<PeerCacheStore>(settings)),
      secret_(std::move(secret)),
      secretHexa_(std::move(secretHexa)),
      key_(std::make_shared<const PeerKey>(EffectiveSecret(secret_, secretHexa_))) {}

PelkMGetProcess::~PelkMGetProcess() {
  Stop();
  Wipe(secret_);
  Wipe(secretHexa_);
}

std::shared_ptr<const PeerKey> PelkMGetProcess::Key() const {
  std::lock_guard<std::mutex> guard(lock_);
  return key_;
}

std::shared_ptr<PeerCacheNode> PelkMGetProcess::Node() const {
  std::lock_guard<std::mutex> guard(lock_);
  return node_;
}

bool PelkMGetProcess::Start() {
  std::optional<NetworkInterface> network;
  std::shared_ptr<PeerCacheNode> previous;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!peerMode) return false;
    if (EffectiveSecret(secret_, secretHexa_).empty()) {
      PeerLog().Log(LogLevel::Error, "Peer cache not started: the peercache secret is empty");
      return node_ != nullptr;
    }
    network = FindNetworkInterface(settings_.InterfaceName);
    if (!network) {
      PeerLog().Log(LogLevel::Error, "Peer cache not started: no network interface " + settings_.InterfaceName);
      return node_ != nullptr;
    }
    if (node_ && (!trackNetwork || node_->Network() == *network)) return true;
    if (node_) PeerLog().Log(LogLevel::Info, "Peer cache: the network changed to " + network->Text());
    previous.swap(node_);
  }
  // The old service is stopped outside the lock (its requests may need it) and frees its port.
  previous.reset();
  std::lock_guard<std::mutex> guard(lock_);
  if (node_) return true;  // another thread started it meanwhile
  interfaceText_ = network->Text();
  try {
    bool serve = !settings_.Has(PeerCacheOption::NoServer);
    node_ = std::make_shared<PeerCacheNode>(
        settings_, *network, key_, store_, serve,
        [this](const std::string& target, const std::string& bearer, const std::atomic<bool>& stopping,
               std::string& file) { return ServeDirect(target, bearer, stopping, file); });
  } catch (const std::exception& error) {
    PeerLog().Log(LogLevel::Error, std::string("Peer cache not started: ") + error.what());
  }
  return node_ != nullptr;
}

void PelkMGetProcess::Stop() {
  std::shared_ptr<PeerCacheNode> node;
  {
    std::lock_guard<std::mutex> guard(lock_);
    node.swap(node_);
  }
  // Joined outside the lock: a direct download being served may still ask for the key.
}

bool PelkMGetProcess::Running() const { return Node() != nullptr; }

std::string PelkMGetProcess::InterfaceText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return interfaceText_;
}

std::string PelkMGetProcess::NodeAddress() const {
  std::shared_ptr<PeerCacheNode> node = Node();
  return node ? node->Address() : std::string();
}

void PelkMGetProcess::TrackNetwork() {
  if (trackNetwork && Running()) Start();
}

void PelkMGetProcess::SetSecretHexa(const std::string& secretHexa) {
  std::lock_guard<std::mutex> guard(lock_);
  // The plain secret would win over the new one: a secret set on purpose must take effect.
  Wipe(secret_);
  secretHexa_ = secretHexa;
  key_ = std::make_shared<const PeerKey>(EffectiveSecret(secret_, secretHexa_));
}

bool PelkMGetProcess::Download(const std::string& url, std::string& destFile, const PelkWgetOptions& options,
                               WgetSteps& steps) {
  steps = 0;
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!parsed) throw EPelkException(RedactUrl(url) + " is not a valid URL");
  // Without a hash a file cannot be named to the peers nor checked: the URL only.
  if (!IsHashHex(options.hashHex)) {
    steps |= StepBit(WgetStep::Get);
    bool ok = PelkWgetDirect(url, destFile, options, false);
    lastSteps_ = steps;
    return ok;
  }
  steps |= StepBit(WgetStep::Hashed);
  destFile = ResolveDownloadDestination(*parsed, destFile);
  steps |= StepBit(WgetStep::FileName);
  if (FileExists(destFile) && FileHasHash(destFile, options.hashHex)) {
    steps |= StepBit(WgetStep::AlreadyExisting);
    lastSteps_ = steps;
    return true;
  }
  bool done = false;
  if (std::optional<std::string> cached = store_->Find(options.hashHex)) {
    if (FileHasHash(*cached, options.hashHex) && CopyFromCache(*cached, destFile)) {
      steps |= StepBit(WgetStep::FromCache);
      done = true;
    } else {
      PeerLog().Log(LogLevel::Warning, "Peer cache: dropped a wrong cached copy of " + options.hashHex);
      store_->Discard(options.hashHex);
    }
  }
  if (!done && peerMode) done = FetchFromPeers(destFile, options.hashHex, options, steps);
  if (!done) {
    steps |= StepBit(WgetStep::Get);
    lastSteps_ = steps;
    done = PelkWgetDirect(url, destFile, options, false);
  }
  if (done && !(steps & StepBit(WgetStep::FromCache)) && store_->AddLater(destFile, options.hashHex))
    steps |= StepBit(WgetStep::AlternateCopiedInCache);
  lastSteps_ = steps;
  return done && FileExists(destFile);
}

bool PelkMGetProcess::FetchFromPeers(const std::string& destFile, const std::string& hashHex,
                                     const PelkWgetOptions& options, WgetSteps& steps) {
  std::shared_ptr<const PeerKey> key = Key();
  std::optional<NetworkInterface> network;
  uint64_t selfId = 0;
  if (std::shared_ptr<PeerCacheNode> node = Node()) {
    network = node->Network();
    selfId = node->Id();
  } else {
    network = FindNetworkInterface(settings_.InterfaceName);
  }
  if (!network) return false;
  steps |= StepBit(WgetStep::AlternateBroadcast);
  LookupOptions lookup;
  lookup.port = static_cast<uint16_t>(settings_.Port);
  lookup.timeoutMs = settings_.BroadcastTimeoutMS;
  lookup.maxResponses = settings_.BroadcastMaxResponses;
  lookup.firstOnly = settings_.Has(PeerCacheOption::UseFirstResponse);
  lookup.selfId = selfId;
  auto asked = std::chrono::steady_clock::now();
  std::vector<PeerAnswer> answers = BroadcastQuery(*network, *key, hashHex, lookup);
  if (PeerLog().Enabled(LogLevel::Debug)) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    char milliseconds[32];
    snprintf(milliseconds, sizeof milliseconds, "%.1f", static_cast<double>(took.count()) / 1000.0);
    PeerLog().Log(LogLevel::Debug, "Peer cache lookup of " + hashHex + ": " + std::to_string(answers.size()) +
                                       " answers in " + milliseconds + " ms");
  }

  const int64_t now = UnixNow();
  std::vector<PeerAnswer> candidates;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const PeerAnswer& answer : answers) {
      auto rejected = rejectedUntil_.find(answer.ipv4);
      if (rejected != rejectedUntil_.end() && rejected->second > now) continue;
      // The peer that served us last comes first: it is known to work.
      bool last = settings_.Has(PeerCacheOption::TryLastPeer) && answer.ipv4 == lastPeer_ && answer.port == lastPeerPort_;
      candidates.insert(last ? candidates.begin() : candidates.end(), answer);
      if (last) steps |= StepBit(WgetStep::AlternateLastPeer);
    }
  }
  size_t tries = settings_.Has(PeerCacheOption::TryAllPeers) ? static_cast<size_t>(std::max(1, settings_.TryAllPeersCount)) : 1;
  for (size_t i = 0; i < candidates.size() && i < tries; ++i) {
    const PeerAnswer& peer = candidates[i];
    steps |= StepBit(i == 0 ? WgetStep::AlternateGet : WgetStep::AlternateGetNext);
    std::string peerUrl = "http://" + Ipv4Text(peer.ipv4) + ":" + std::to_string(peer.port) + "/peer/" + LowerHex(hashHex);
    PelkWgetOptions peerOptions;
    peerOptions.hashHex = hashHex;
    peerOptions.bearerToken = key->BearerFor(hashHex, UnixNow());
    peerOptions.connectTimeOutMS = settings_.HttpTimeoutMS > 0 ? settings_.HttpTimeoutMS : options.connectTimeOutMS;
    peerOptions.onPrintProgress = options.onPrintProgress;
    peerOptions.limitBandwidthMB = options.limitBandwidthMB;
    std::string target = destFile;
    try {
      if (PelkWgetDirect(peerUrl, target, peerOptions, false)) {
        steps |= StepBit(WgetStep::AlternateSuccess);
        std::lock_guard<std::mutex> guard(lock_);
        lastPeer_ = peer.ipv4;
        lastPeerPort_ = peer.port;
        return true;
      }
    } catch (const EDownloadAborted&) {
      throw;
    } catch (const std::exception& error) {
      PeerLog().Log(LogLevel::Warning, "Peer cache: " + Ipv4Text(peer.ipv4) + " failed for " + hashHex + ": " + error.what());
    }
    steps |= StepBit(WgetStep::AlternateFailed);
    unlink((destFile + ".part").c_str());  // what a failing peer sent is not resumed from
    if (settings_.RejectInstablePeersMin > 0) {
      std::lock_guard<std::mutex> guard(lock_);
      rejectedUntil_[peer.ipv4] = UnixNow() + int64_t{settings_.RejectInstablePeersMin} * 60;
    }
  }
  return false;
}

std::optional<DirectLink> PelkMGetProcess::LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                                            const LocalPeerRequestOptions& options) {
  std::shared_ptr<PeerCacheNode> node = Node();
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  if (!node || !settings_.Has(PeerCacheOption::HttpDirect) || !parsed || !IsHashHex(hashHex) ||
      (parsed->scheme != "http" && parsed->scheme != "https") || settings_.CacheTempPath.empty())
    return std::nullopt;
  auto entry = std::make_shared<DirectEntry>();
  entry->url = url;
  entry->hashHex = LowerHex(hashHex);
  entry->target = "/" + parsed->scheme + "/" + parsed->host + ":" + parsed->port + parsed->PathAndQuery();
  entry->options = options;
  entry->expires = UnixNow() + kDirectLinkSeconds;
  std::string token = RandomToken();
  DirectLink link{"http://127.0.0.1:" + std::to_string(node->Port()) + entry->target, "Authorization: Bearer " + token};
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = UnixNow();
  std::erase_if(direct_, [now](const auto& item) { return item.second->expires < now; });
  direct_[token] = std::move(entry);
  return link;
}

int PelkMGetProcess::ServeDirect(const std::string& target, const std::string& bearer, const std::atomic<bool>& stopping,
                                 std::string& file) {
  std::shared_ptr<DirectEntry> entry;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = direct_.find(bearer);
    if (found != direct_.end() && found->second->expires >= UnixNow()) entry = found->second;
  }
  if (!entry || entry->target != target) return 403;
  std::lock_guard<std::mutex> fetching(entry->fetching);
  if (std::optional<std::string> cached = store_->Find(entry->hashHex)) {
    if (FileHasHash(*cached, entry->hashHex)) {
      file = *cached;
      lastSteps_ = StepBit(WgetStep::Hashed) | StepBit(WgetStep::AlternateFromCache) | StepBit(WgetStep::AlternateSuccess);
      return 200;
    }
    store_->Discard(entry->hashHex);
  }
  PelkWgetOptions options;
  options.hashHex = entry->hashHex;
  options.serverCABundle = entry->options.ignoreCertificateErrors ? "0" : entry->options.caFile;
  options.clientCertificatePath = entry->options.certificateFile;
  options.clientPrivateKeyPath = entry->options.privateKeyFile;
  if (!entry->options.keyPassword.empty())
    options.onGetPrivateKeyPassword = [entry](const std::string&) { return entry->options.keyPassword; };
  options.httpProxy = entry->options.httpProxy;
  options.bearerToken = entry->options.bearerToken;
  options.connectTimeOutMS = 60000;
  options.onPrintProgress = [&stopping](int64_t, int64_t, int64_t, const std::string&) { return stopping.load(); };
  // Downloaded straight into the temporary cache under its hash, where it is served from.
  std::string cacheFile = MakePath({settings_.CacheTempPath, entry->hashHex});
  std::error_code ignored;
  std::filesystem::create_directories(settings_.CacheTempPath, ignored);
  try {
    WgetSteps steps = 0;
    if (!Download(entry->url, cacheFile, options, steps)) return 502;
    lastSteps_ = steps | StepBit(WgetStep::AlternateFromCache) | StepBit(WgetStep::AlternateSuccess);
  } catch (const std::exception& error) {
    PeerLog().Log(LogLevel::Warning, "Peer cache: direct download of " + RedactUrl(entry->url) + " failed: " + error.what());
    return 502;
  }
  file = cacheFile;
  return 200;
}

// The process-wide process.

std::mutex& PeerCacheLock() {
  static NoDestructor<std::mutex> lock;
  return *lock;
}

namespace {
PelkMGetProcessPtr& CurrentProcess() {
  static NoDestructor<PelkMGetProcessPtr> process;
  return *process;
}

// Stops the service at unload so that no thread of it outlives the module.
struct StopAtUnload {
  ~StopAtUnload() {
    PelkMGetProcessPtr process;
    {
      std::lock_guard<std::mutex> guard(PeerCacheLock());
      process.swap(CurrentProcess());
    }
    if (process) process->Stop();
  }
} stopAtUnload;
}  // namespace

PelkMGetProcessPtr PeerCacheProcess() {
  std::lock_guard<std::mutex> guard(PeerCacheLock());
  return CurrentProcess();
}

bool InitPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const std::string& secret,
                   const std::string& secretHexa) {
  PeerCacheSettings copy = settings;  // settings may belong to the process replaced below
  PelkMGetProcessPtr previous;
  {
    std::lock_guard<std::mutex> guard(PeerCacheLock());
    previous.swap(CurrentProcess());
    // The old service lets go of its port now; downloads holding the old process finish with it.
    if (previous) previous->Stop();
    std::string level = GetCmdParam("loglevel_peercache", "", GetGlobalSettings().LogLevelPeerCache);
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

bool InitAndStartPeerCache(const std::string& uuid, const PeerCacheSettings& settings, const std::string& secret,
                           const std::string& secretHexa) {
  if (!InitPeerCache(uuid, settings, secret, secretHexa)) return false;
  std::lock_guard<std::mutex> guard(PeerCacheLock());
  PelkMGetProcessPtr& process = CurrentProcess();
  if (process) process->Start();
  return process && process->peerMode;
}

bool FreePeerCache() {
  PelkMGetProcessPtr previous;
  {
    std::lock_guard<std::mutex> guard(PeerCacheLock());
    previous.swap(CurrentProcess());
  }
  if (!previous) return false;
  previous->Stop();
  return true;
}

}  // namespace rz
