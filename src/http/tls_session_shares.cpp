// Share handles of TLS sessions, one per trust identity, kept in a small process-wide table.
#include "http/tls_session_shares.h"

#include <curl/curl.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "common/file_version.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "crypto/digest.h"
#include "crypto/openssl_fork.h"
#include "http/http_client.h"

namespace rz::http {
namespace {

// Identities in use stay alive through their clients; this many idle ones are kept besides.
constexpr size_t kKeptShares = 32;

// The CA file goes into the key as it is now: a rewritten one gives a new key, so that sessions
// verified with the old content are not resumed under the new one.
std::string KeyOf(const TlsSessionIdentity& identity) {
  std::string key = identity.verifyPeer ? "verify\n" : "no-verify\n";
  if (identity.verifyPeer) {
    const std::optional<FileVersion> version = FileVersionOf(identity.caFile);
    key += identity.caFile + "\n" + (version ? version->Text() : "missing") + "\n";
  }
  key += identity.pinnedPublicKey + "\n";
  if (!identity.clientCertificate.empty())
    key += crypto::Sha256Hex(identity.clientCertificate) + "\n" + identity.clientKeyFile + "\n";
  return key;
}

// Frees the share's TLS sessions: OpenSSL work a fork waits for (crypto/openssl_fork.h). No handle
// uses the share by then, so none of its locks is held by another thread.
void CleanUp(CURLSH* share) {
  crypto::OpenSslWork work;
  curl_share_cleanup(share);
}

}  // namespace

// One lock per kind of data libcurl guards in a share.
struct TlsSessionShare::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> byData;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<Locks*>(self)->byData[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<Locks*>(self)->byData[data].unlock();
  }
};

TlsSessionShare::TlsSessionShare() : locks_(std::make_unique<Locks>()), share_(curl_share_init()) {
  if (!share_) throw EHttpConnectionError("Unable to create an HTTP client");
  bool set = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Locks::Lock) == CURLSHE_OK &&
             curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Locks::Unlock) == CURLSHE_OK &&
             curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(locks_.get())) == CURLSHE_OK &&
             curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!set) {
    CleanUp(share_);
    throw EHttpConnectionError("Unable to set up the TLS session cache");
  }
}

TlsSessionShare::~TlsSessionShare() { CleanUp(share_); }

namespace {

struct ShareTable {
  struct Entry {
    std::shared_ptr<TlsSessionShare> share;
    uint64_t lastUse = 0;
  };
  std::map<std::string, Entry> entries;
  uint64_t uses = 0;
  // A forked child starts with no share: one that a vanished thread was using may hold one of
  // its locks for ever. The parent's shares are left, never cleaned up by the child.
  ForkSafeMutex lock{AtFork::Wait, [this] { AbandonInChild(entries); }};
};

// Made at load, never lazily: see common/fork_safety.h.
NoDestructor<ShareTable> table;

}  // namespace

std::shared_ptr<TlsSessionShare> GetTlsSessionShare(const TlsSessionIdentity& identity) {
  using Entry = ShareTable::Entry;
  std::string key = KeyOf(identity);
  std::lock_guard<ForkSafeMutex> guard(table->lock);
  std::map<std::string, Entry>& entries = table->entries;
  Entry& entry = entries[key];
  entry.lastUse = ++table->uses;
  if (!entry.share) {
    entry.share = std::make_shared<TlsSessionShare>();
    if (entries.size() > kKeptShares) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.lastUse < oldest->second.lastUse) oldest = it;
      entries.erase(oldest);  // clients still using it keep it alive
    }
  }
  return entry.share;
}

}  // namespace rz::http
