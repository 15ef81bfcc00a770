// The fork-safe stretch of OpenSSL work and the one-time fetch of the TLS algorithms.
#include "crypto/openssl_fork.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <sched.h>

#include <atomic>
#include <new>
#include <shared_mutex>

#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "crypto/ossl.h"

namespace rz::crypto {
namespace {

// Shared by every thread's OpenSslWork; the fork's prepare step takes it whole (see AtFork::Wait).
// While the prepare step asks for it, a holder that reaches LetForkIn lets go and stays out until
// the fork has passed: holders that come and go at once would leave a fork waiting for the one
// moment none holds it.
class WorkLock final : private ForkRegistered {
 public:
  WorkLock() : ForkRegistered(AtFork::Wait, {}) { Register(); }
  ~WorkLock() { Unregister(); }

  void lock_shared() { mutex_.lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }
  bool ForkWaiting() const { return forkWaiting_.load(std::memory_order_acquire); }

 private:
  bool TryTakeForFork() override {
    forkWaiting_.store(true, std::memory_order_release);
    return mutex_.try_lock();
  }
  void ReleaseAfterFork() override {
    forkWaiting_.store(false, std::memory_order_release);
    mutex_.unlock();
  }
  void RenewInChild() override {
    forkWaiting_.store(false, std::memory_order_relaxed);
    new (&mutex_) std::shared_mutex();
  }

  std::shared_mutex mutex_;
  std::atomic<bool> forkWaiting_{false};
};

// Made at load: see common/fork_safety.h.
NoDestructor<WorkLock> openSslWork;
thread_local int workDepth = 0;

NoDestructor<ForkSafeOnce> tlsAlgorithmsFetched;

using SslCtxPtr = std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, ossl::Deleter<SSL, SSL_free>>;

// A throwaway identity for the handshakes in memory: its key is made and dropped here.
struct Identity {
  OpenSslWork work;  // first made, last gone
  ossl::PkeyPtr key{EVP_EC_gen("P-256")};
  ossl::X509Ptr certificate{X509_new()};

  bool Sign() {
    X509* cert = certificate.get();
    X509_NAME* name = X509_get_subject_name(cert);
    return key && cert && X509_set_version(cert, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
           X509_gmtime_adj(X509_getm_notAfter(cert), 60) && X509_set_pubkey(cert, key.get()) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fetch"), -1, -1,
                                      0) == 1 &&
           X509_set_issuer_name(cert, name) == 1 && X509_sign(cert, key.get(), EVP_sha256()) > 0;
  }
};

// One handshake of `version` between a client and a server joined by a pair of memory BIOs.
void HandshakeInMemory(SSL_CTX* server, int version) {
  OpenSslWork work;
  SslCtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
  if (!clientContext) return;
  SSL_CTX_set_min_proto_version(clientContext.get(), version);
  SSL_CTX_set_max_proto_version(clientContext.get(), version);
  SslPtr client(SSL_new(clientContext.get()));
  SslPtr accepting(SSL_new(server));
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (!client || !accepting || BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return;
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(accepting.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(accepting.get());
  bool clientDone = false;
  bool serverDone = false;
  // A handshake takes a few flights each way; the bound ends one that a failure stalls.
  for (int flight = 0; flight < 16 && !(clientDone && serverDone); ++flight) {
    if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
    if (!serverDone) serverDone = SSL_do_handshake(accepting.get()) == 1;
  }
  // The session tickets a TLS 1.3 server sends after its handshake.
  char none;
  SSL_read(client.get(), &none, 1);
}

// What a handshake with an EC identity does not ask for: a peer's RSA, RSA-PSS or EdDSA key, and
// the other key exchanges a server may choose.
void FetchOtherPeerAlgorithms() {
  OpenSslWork work;
  for (const char* name : {"RSA", "RSA-PSS", "ED25519", "ED448", "X25519", "X448", "DH", "EC"})
    EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, name, nullptr));
  for (const char* name : {"RSA", "ED25519", "ED448", "ECDSA"}) EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, name, nullptr));
  for (const char* name : {"X25519", "X448", "DH", "ECDH"}) EVP_KEYEXCH_free(EVP_KEYEXCH_fetch(nullptr, name, nullptr));
  EVP_ASYM_CIPHER_free(EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr));
  for (const char* name : {"TLS1-PRF", "HKDF", "TLS13-KDF"}) EVP_KDF_free(EVP_KDF_fetch(nullptr, name, nullptr));
  // The decoders of a peer's public key in its certificate, and of a client's key file.
  for (const char* type : {"RSA", "EC", "ED25519"}) {
    EVP_PKEY* none = nullptr;
    OSSL_DECODER_CTX_free(
        OSSL_DECODER_CTX_new_for_pkey(&none, nullptr, nullptr, type, OSSL_KEYMGMT_SELECT_ALL, nullptr, nullptr));
  }
}

}  // namespace

OpenSslWork::OpenSslWork() {
  if (workDepth++ == 0) openSslWork->lock_shared();
}

OpenSslWork::~OpenSslWork() {
  if (--workDepth == 0) openSslWork->unlock_shared();
}

OutsideOpenSslWork::OutsideOpenSslWork() : depth_(workDepth) {
  if (depth_ == 0) return;
  workDepth = 0;
  openSslWork->unlock_shared();
}

OutsideOpenSslWork::~OutsideOpenSslWork() {
  if (depth_ == 0) return;
  openSslWork->lock_shared();
  workDepth = depth_;
}

void LetForkIn() {
  if (workDepth == 0 || !openSslWork->ForkWaiting()) return;
  openSslWork->unlock_shared();
  // The prepare step tries again at once until it has every lock; once the fork has returned,
  // the flag is down in parent and child alike.
  while (openSslWork->ForkWaiting()) sched_yield();
  openSslWork->lock_shared();
}

void FetchTlsAlgorithms() {
  tlsAlgorithmsFetched->Call([] {
    Identity identity;
    OpenSslWork work;
    SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
    if (identity.Sign() && server && SSL_CTX_use_certificate(server.get(), identity.certificate.get()) == 1 &&
        SSL_CTX_use_PrivateKey(server.get(), identity.key.get()) == 1) {
      for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) HandshakeInMemory(server.get(), version);
    }
    FetchOtherPeerAlgorithms();
    ERR_clear_error();  // a step that failed here fails again, and is told, where it is needed
  });
}

}  // namespace rz::crypto
