// A fork waits for the peer cache's own OpenSSL work: the making of a peer's TLS identity and the
// end of a connection's TLS session. The child never finds one of OpenSSL's process-wide locks
// held by a thread it does not have.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <functional>

#include "peercache/peer_cache_tls.h"
#include "support/openssl_stop.h"

namespace rz::peercache {
namespace {

TEST(PeerCacheFork, ForkWaitsForTheMakingOfATlsIdentityAndTheEndOfASession) {
  TlsIdentity first(false);  // the one-time work before the first identity is not the one in question
  struct Route {
    const char* name;
    std::function<void()> run;
  } routes[] = {
      {"the making of a TLS identity",
       [] {
         test::StopInNextOpenSslAllocation();
         TlsIdentity identity(false);
       }},
      {"a connection's TLS session freed",
       [&first] {
         SslPtr session(SSL_new(first.Context()));
         test::StopInNextOpenSslRelease();
         session.reset();
       }},
  };
  for (const Route& route : routes) EXPECT_TRUE(test::ForkWaitedForOpenSslWork(route.run)) << route.name;
}

}  // namespace
}  // namespace rz::peercache
