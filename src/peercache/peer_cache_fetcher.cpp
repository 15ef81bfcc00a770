// The peer cache's download side: caches, peers, the URL, and the direct links.
#include "peercache/peer_cache_fetcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/exceptions.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/text/encoding.h"
#include "common/text/text_numbers.h"
#include "download/caller_stop.h"
#include "download/pelk_wget_direct.h"
#include "http/http_client.h"
#include "http/http_response.h"
#include "http/http_url.h"
#include "peercache/peer_cache_protocol.h"
#include "peercache/peer_cache_random.h"
#include "peercache/peer_cache_store.h"
#include "peercache/peer_cache_tls.h"

namespace rz::peercache {
namespace {

// How long a direct link handed out by the local peer request stays usable.
constexpr int64_t kDirectLinkSeconds = 600;

LogFamily& PeerLog() { return LogFamilyNamed("peercache"); }

int64_t UnixNow() { return time(nullptr); }

// The effective key: the plain secret, else the hexadecimal one decoded (or taken as it is when
// it is not hexadecimal).
SecretText EffectiveSecret(const SecretText& secret, const SecretText& secretHexa) {
  if (!secret.empty()) return secret;
  std::optional<std::string> decoded = HexDecode(secretHexa.str());
  return decoded ? SecretText(std::move(*decoded)) : secretHexa;
}

// Whether a peer that failed to serve misbehaved (refused our bearer although its answer showed
// that it knows our secret, or sent a file that does not match its hash) rather than met a bad link.
bool Misbehaved(const std::exception& error) {
  if (auto refused = dynamic_cast<const http::EHTTPException*>(&error)) return refused->Response().status == 403;
  return dynamic_cast<const http::EHttpConnectionError*>(&error) == nullptr;
}

}  // namespace

struct PeerFetcher::DirectEntry {
  std::string url;
  std::string hashHex;
  std::string target;  // the request target the link names
  LocalPeerRequestOptions options;
  int64_t expires = 0;
  std::atomic<WgetSteps> steps{0};  // of the last serve of this link
};

PeerFetcher::PeerFetcher(const PeerCacheSettings& settings, SecretText secret, SecretText secretHexa)
    : settings_(settings),
      store_(std::make_shared<PeerCacheStore>(settings)),
      secret_(std::move(secret)),
      secretHexa_(std::move(secretHexa)),
      key_(std::make_shared<const PeerKey>(EffectiveSecret(secret_, secretHexa_).str())) {}

PeerFetcher::~PeerFetcher() = default;

std::shared_ptr<const PeerKey> PeerFetcher::Key() const {
  std::lock_guard<std::mutex> guard(lock_);
  return key_;
}

bool PeerFetcher::HasSecret() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !EffectiveSecret(secret_, secretHexa_).empty();
}

void PeerFetcher::SetSecretHexa(const SecretText& secretHexa) {
  std::lock_guard<std::mutex> guard(lock_);
  // The plain secret would win over the new one: a secret set on purpose must take effect.
  secret_.Wipe();
  secretHexa_ = secretHexa;
  key_ = std::make_shared<const PeerKey>(EffectiveSecret(secret_, secretHexa_).str());
}

void PeerFetcher::SetLocalService(std::optional<LocalService> service) {
  std::lock_guard<std::mutex> guard(lock_);
  local_ = std::move(service);
}

std::optional<LocalService> PeerFetcher::Local() const {
  std::lock_guard<std::mutex> guard(lock_);
  return local_;
}

void PeerFetcher::Detail(const std::string& text) const {
  LogLevel level = settings_.Has(PeerCacheOption::VerboseLog) ? LogLevel::Info : LogLevel::Debug;
  if (PeerLog().Enabled(level)) PeerLog().Log(level, text);
}

bool PeerFetcher::Download(const std::string& url, std::string& destFile, const download::PelkWgetOptions& options,
                           WgetSteps& steps, bool askPeers) {
  steps = 0;
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url);
  if (!parsed) throw EPelkException(http::RedactUrl(url) + " is not a valid URL");
  // Without a hash a file cannot be named to the peers nor checked: the URL only.
  if (!IsHashHex(options.hashHex)) {
    steps |= StepBit(WgetStep::Get);
    return download::PelkWgetDirect(url, destFile, options, false);
  }
  steps |= StepBit(WgetStep::Hashed);
  destFile = download::ResolveDownloadDestination(*parsed, destFile);
  steps |= StepBit(WgetStep::FileName);
  if (FileExists(destFile) && download::FileHasHash(destFile, options.hashHex)) {
    steps |= StepBit(WgetStep::AlreadyExisting);
    return true;
  }
  bool done = false;
  if (std::optional<std::string> cached = store_->Find(options.hashHex)) {
    // The copy is what is checked, so that what lands at destFile is what the hash names. A copy
    // that cannot be written raises as the destination's failure, which no other source would
    // mend: the cached file stays, for only a wrong hash tells it is bad.
    CheckedCopy copy = CopyCheckedFile(*cached, destFile, ExistingLink::kRefuse, options.hashHex);
    if (copy == CheckedCopy::kCopied) {
      steps |= StepBit(WgetStep::FromCache);
      done = true;
    } else if (copy == CheckedCopy::kWrongHash) {
      PeerLog().Log(LogLevel::Warning, "Peer cache: dropped a wrong cached copy of " + options.hashHex);
      store_->Discard(options.hashHex);
    }
  }
  if (!done && askPeers && WorthAsking(url, options, steps))
    done = FetchFromPeers(destFile, options.hashHex, options, steps);
  if (!done) {
    steps |= StepBit(WgetStep::Get);
    done = download::PelkWgetDirect(url, destFile, options, false);
  }
  if (done && !(steps & StepBit(WgetStep::FromCache)) && store_->AddLater(destFile, options.hashHex))
    steps |= StepBit(WgetStep::AlternateCopiedInCache);
  return done && FileExists(destFile);
}

// Small files come faster from their server than after waiting for the peers' answers: below
// BroadCastDirectMinBytes (asked of the server with a HEAD) the peers are not asked.
bool PeerFetcher::WorthAsking(const std::string& url, const download::PelkWgetOptions& options, WgetSteps& steps) {
  if (settings_.BroadCastDirectMinBytes <= 0) return true;
  // The probe keeps the progress callback: it is how a stopping service ends a probe of a
  // silent server.
  download::CallerStopWatch stop(options.onPrintProgress);
  download::PelkWgetOptions probe = options;
  probe.peerCache = nullptr;
  probe.onPrintProgress = stop.Callback();
  http::HttpResponse response;
  try {
    if (!download::PelkWget_Try(url, response, probe)) return true;
  } catch (const std::exception& error) {
    if (stop.EndsTheDownload(error)) throw;
    return true;  // the server may be down: the peers are all we have
  }
  steps |= StepBit(WgetStep::Head);
  bool worth = response.contentLength < 0 || response.contentLength >= settings_.BroadCastDirectMinBytes;
  if (!worth) Detail("Peer cache: " + http::RedactUrl(url) + " is small, the peers are not asked");
  return worth;
}

void PeerFetcher::LeaveAside(uint32_t ipv4, bool misbehaved, const std::string& why) {
  int64_t seconds = misbehaved && !settings_.Has(PeerCacheOption::NoBanIP)
                        ? kBanSeconds
                        : int64_t{std::max(settings_.RejectInstablePeersMin, 0)} * 60;
  if (seconds <= 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t& until = asideUntil_[ipv4];
    until = std::max(until, UnixNow() + seconds);
  }
  PeerLog().Log(LogLevel::Warning, "Peer cache: " + Ipv4Text(ipv4) + " left aside for " + std::to_string(seconds) +
                                       " s: " + why);
}

bool PeerFetcher::FetchFromPeers(const std::string& destFile, const std::string& hashHex,
                                 const download::PelkWgetOptions& options, WgetSteps& steps) {
  std::shared_ptr<const PeerKey> key = Key();
  std::vector<PeerAnswer> candidates = Candidates(LookUp(hashHex, *key, steps), steps);
  size_t tries = settings_.Has(PeerCacheOption::TryAllPeers) ? static_cast<size_t>(std::max(1, settings_.TryAllPeersCount)) : 1;
  for (size_t i = 0; i < candidates.size() && i < tries; ++i) {
    steps |= StepBit(i == 0 ? WgetStep::AlternateGet : WgetStep::AlternateGetNext);
    if (FetchFromPeer(candidates[i], destFile, hashHex, *key, options)) {
      steps |= StepBit(WgetStep::AlternateSuccess);
      return true;
    }
    steps |= StepBit(WgetStep::AlternateFailed);
    unlink((destFile + ".part").c_str());  // what a failing peer sent is not resumed from
  }
  return false;
}

std::vector<PeerAnswer> PeerFetcher::LookUp(const std::string& hashHex, const PeerKey& key, WgetSteps& steps) {
  std::optional<NetworkInterface> network;
  uint64_t selfId = 0;
  if (std::optional<LocalService> local = Local()) {
    network = local->network;
    selfId = local->id;
  } else {
    network = FindNetworkInterface(settings_.InterfaceName, settings_.InterfaceFilter);
  }
  if (!network) return {};
  if (settings_.Has(PeerCacheOption::BroadcastNotAlone) && !heardPeer_) {
    Detail("Peer cache: no peer heard on " + network->Text() + " yet, no lookup of " + hashHex);
    return {};
  }
  steps |= StepBit(WgetStep::AlternateBroadcast);
  LookupOptions lookup;
  lookup.port = static_cast<uint16_t>(settings_.Port);
  lookup.timeoutMs = settings_.BroadcastTimeoutMS;
  lookup.maxResponses = settings_.BroadcastMaxResponses;
  lookup.firstOnly = settings_.Has(PeerCacheOption::UseFirstResponse);
  lookup.selfId = selfId;
  auto asked = std::chrono::steady_clock::now();
  std::vector<PeerAnswer> answers = BroadcastQuery(*network, key, hashHex, lookup);
  if (!answers.empty()) heardPeer_ = true;
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
  Detail("Peer cache lookup of " + hashHex + ": " + std::to_string(answers.size()) + " answers in " +
         FormatFixed(static_cast<double>(took.count()) / 1000.0, 1) + " ms");
  return answers;
}

std::vector<PeerAnswer> PeerFetcher::Candidates(const std::vector<PeerAnswer>& answers, WgetSteps& steps) {
  const bool httpsOnly = settings_.Has(PeerCacheOption::SelfSignedHttps);
  const int64_t now = UnixNow();
  std::vector<PeerAnswer> candidates;
  std::lock_guard<std::mutex> guard(lock_);
  for (const PeerAnswer& answer : answers) {
    auto aside = asideUntil_.find(answer.ipv4);
    if (aside != asideUntil_.end() && aside->second > now) continue;
    // Our contents do not cross the network in clear: a peer without HTTPS is not asked.
    if (httpsOnly && answer.pin.empty()) continue;
    // The peer that served us last comes first: it is known to work.
    bool last = settings_.Has(PeerCacheOption::TryLastPeer) && answer.ipv4 == lastPeer_ && answer.port == lastPeerPort_;
    candidates.insert(last ? candidates.begin() : candidates.end(), answer);
    if (last) steps |= StepBit(WgetStep::AlternateLastPeer);
  }
  return candidates;
}

bool PeerFetcher::FetchFromPeer(const PeerAnswer& peer, const std::string& destFile, const std::string& hashHex,
                                const PeerKey& key, const download::PelkWgetOptions& options) {
  std::string peerUrl = std::string(peer.pin.empty() ? "http" : "https") + "://" + Ipv4Text(peer.ipv4) + ":" +
                        std::to_string(peer.port) + "/peer/" + LowerHex(hashHex);
  download::CallerStopWatch stop(options.onPrintProgress);
  download::PelkWgetOptions peerOptions;
  peerOptions.hashHex = hashHex;
  peerOptions.bearerToken = key.BearerFor(hashHex, UnixNow());
  peerOptions.connectTimeOutMS = settings_.HttpTimeoutMS > 0 ? settings_.HttpTimeoutMS : options.connectTimeOutMS;
  peerOptions.onPrintProgress = stop.Callback();
  peerOptions.limitBandwidthMB = options.limitBandwidthMB;
  if (!peer.pin.empty()) {
    // A self-signed certificate: no authority vouches for it, the pinned key does.
    peerOptions.serverCABundle = "0";
    peerOptions.pinnedPublicKey = PinnedKeyText(peer.pin);
  }
  std::string target = destFile;
  try {
    if (download::PelkWgetDirect(peerUrl, target, peerOptions, false)) {
      std::lock_guard<std::mutex> guard(lock_);
      lastPeer_ = peer.ipv4;
      lastPeerPort_ = peer.port;
      return true;
    }
  } catch (const std::exception& error) {
    if (stop.EndsTheDownload(error)) throw;
    LeaveAside(peer.ipv4, Misbehaved(error), error.what());
  }
  return false;
}

std::optional<DirectLink> PeerFetcher::LocalPeerRequest(const std::string& url, const std::string& hashHex,
                                                        const LocalPeerRequestOptions& options, uint16_t port) {
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url);
  if (!settings_.Has(PeerCacheOption::HttpDirect) || !parsed || !IsHashHex(hashHex) ||
      (parsed->scheme != "http" && parsed->scheme != "https") || settings_.CacheTempPath.empty())
    return std::nullopt;
  auto entry = std::make_shared<DirectEntry>();
  entry->url = url;
  entry->hashHex = LowerHex(hashHex);
  entry->target = "/" + parsed->scheme + "/" + parsed->host + ":" + parsed->port + parsed->PathAndQuery();
  entry->options = options;
  entry->expires = UnixNow() + kDirectLinkSeconds;
  std::string token = RandomToken();
  DirectLink link{"http://127.0.0.1:" + std::to_string(port) + entry->target, "Authorization: Bearer " + token};
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = UnixNow();
  std::erase_if(direct_, [now](const auto& item) { return item.second->expires < now; });
  direct_[token] = std::move(entry);
  return link;
}

int PeerFetcher::ServeDirect(const std::string& target, const std::string& bearer, const std::atomic<bool>& stopping,
                             std::string& file) {
  std::shared_ptr<DirectEntry> entry;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = direct_.find(bearer);
    if (found != direct_.end() && found->second->expires >= UnixNow()) entry = found->second;
  }
  if (!entry || entry->target != target) return 403;
  // One download per hash: every link to the file writes the same cache file. The others wait
  // and then find it in the cache.
  std::shared_ptr<std::mutex> hashGuard = hashGuards_.For(entry->hashHex);
  std::lock_guard<std::mutex> fetching(*hashGuard);
  if (stopping) return 503;
  if (std::optional<std::string> cached = store_->Find(entry->hashHex)) {
    if (download::FileHasHash(*cached, entry->hashHex)) {
      file = *cached;
      entry->steps = StepBit(WgetStep::Hashed) | StepBit(WgetStep::AlternateFromCache) | StepBit(WgetStep::AlternateSuccess);
      return 200;
    }
    store_->Discard(entry->hashHex);
  }
  download::PelkWgetOptions options;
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
  std::string cacheFile = store_->TempPathOf(entry->hashHex);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(cacheFile).parent_path(), ignored);
  try {
    WgetSteps steps = 0;
    if (!Download(entry->url, cacheFile, options, steps, true)) return 502;
    entry->steps = steps | StepBit(WgetStep::AlternateFromCache) | StepBit(WgetStep::AlternateSuccess);
  } catch (const std::exception& error) {
    PeerLog().Log(LogLevel::Warning, "Peer cache: direct download of " + http::RedactUrl(entry->url) + " failed: " + error.what());
    return 502;
  }
  file = cacheFile;
  return 200;
}

WgetSteps PeerFetcher::FinishDirect(const std::string& bearer) {
  constexpr std::string_view kPrefix = "Authorization: Bearer ";
  if (!bearer.starts_with(kPrefix)) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  auto found = direct_.find(bearer.substr(kPrefix.size()));
  if (found == direct_.end()) return 0;
  WgetSteps steps = found->second->steps;
  direct_.erase(found);
  return steps;
}

}  // namespace rz::peercache
