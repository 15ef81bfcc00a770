// TLS sessions kept across the transfers of every client of the process, so that a new connection
// to a server seen before resumes its session instead of a full handshake. A session is resumed
// only where it was made under the same trust: the same server (libcurl matches host and port
// within a share), the same verification settings and CA file as it is now, and the same client
// certificate. Sessions of other settings live in other shares and are never offered.
#pragma once

#include <memory>
#include <string>

typedef void CURLSH;

namespace rz::http {

// One libcurl share handle holding TLS sessions; freed when its last user lets go of it.
class TlsSessionShare {
 public:
  TlsSessionShare();
  ~TlsSessionShare();
  TlsSessionShare(const TlsSessionShare&) = delete;
  TlsSessionShare& operator=(const TlsSessionShare&) = delete;
  CURLSH* Get() const noexcept { return share_; }

 private:
  struct Locks;
  std::unique_ptr<Locks> locks_;
  CURLSH* share_ = nullptr;
};

// What decides whether a session made by one transfer may serve another.
struct TlsSessionIdentity {
  bool verifyPeer = true;
  std::string caFile;             // the trust store's file (its path and its current version count)
  std::string pinnedPublicKey;
  std::string clientCertificate;  // the PEM text presented, "" for none
  std::string clientKeyFile;
};

// The share of the sessions made under `identity` (the same object while it is in use or among
// the recently used ones).
std::shared_ptr<TlsSessionShare> GetTlsSessionShare(const TlsSessionIdentity& identity);

}  // namespace rz::http
