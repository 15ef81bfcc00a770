// What the peer-cache suites share: scratch folders, files of known hash, a serving peer on
// loopback and plain or TLS clients to talk to it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/settings/settings.h"
#include "common/unique_fd.h"
#include "peercache/peer_cache_process.h"
#include "peercache/peer_cache_protocol.h"
#include "peercache/peer_cache_tls.h"

namespace rz::peercache_tests {

using peercache::SslContextPtr;
using peercache::SslPtr;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `size` pseudo-random bytes and returns their SHA-256 in hexadecimal.
std::string WriteFile(const std::string& path, size_t size, unsigned seed = 1);
std::string Sha256Hex(std::string_view data);
// Writes `size` bytes as dir/original and a copy under their hash in dir/perm, the permanent
// folder a serving peer is given; returns the hash.
std::string WriteServedFile(const TempDir& dir, size_t size);
// A bearer of the suites' secret for the file of `hash`, valid now.
std::string BearerFor(const std::string& hash);
// The request of a client for the file of `hash`.
std::string FileRequest(const std::string& hash, const std::string& bearer, const char* method = "GET");
// A service for `settings` started on a fresh port, which settings.Port is set to; started again
// on another when a test elsewhere takes the port first.
std::unique_ptr<peercache::PelkMGetProcess> StartService(PeerCacheSettings& settings, const char* secret = "s3cret");

constexpr uint32_t kWithout(PeerCacheOption option) { return kDefaultPeerCacheOptions & ~PeerCacheOptionBit(option); }
constexpr uint32_t kWith(PeerCacheOption option) { return kDefaultPeerCacheOptions | PeerCacheOptionBit(option); }

constexpr const char* kDeadUrl = "http://127.0.0.1:9/never-reached";

// A peer on loopback serving one file of its permanent folder (self-signed HTTPS by default).
struct ServingPeer {
  TempDir dir;
  PeerCacheSettings settings;
  std::string hash;
  std::unique_ptr<peercache::PelkMGetProcess> process;

  explicit ServingPeer(uint32_t options = kDefaultPeerCacheOptions, size_t size = 1 << 20,
                       const std::function<void(PeerCacheSettings&)>& adjust = {});
  uint16_t Port() const { return static_cast<uint16_t>(settings.Port); }
  std::string Bearer() const { return BearerFor(hash); }
  std::string Request(const std::string& bearer, const char* method = "GET") const {
    return FileRequest(hash, bearer, method);
  }
  // A client of this peer that fetches without running a service of its own.
  PeerCacheSettings ClientSettings(const std::string& folder, uint32_t options = kDefaultPeerCacheOptions) const;
};

// A TCP connection to 127.0.0.1:port, from another loopback address when given.
UniqueFd Connect(uint16_t port, const char* from = nullptr);

struct Reply {
  int status = 0;  // 0: the connection closed without a reply
  std::string head;
  std::string body;
};

// Sends one request and reads the reply until the server closes; `heard`, when given, is told the
// count of each read's bytes as they come.
Reply Exchange(int fd, const std::string& request, const std::function<void(size_t)>& heard = {});

// A TLS client session on fd that accepts any certificate (the tests look at the key themselves).
SslPtr TlsConnect(SSL_CTX* context, int fd);
// The pin of the key that the TLS side of 127.0.0.1:port presents.
std::string ServerPin(uint16_t port);
bool KernelOffersTls();

}  // namespace rz::peercache_tests
