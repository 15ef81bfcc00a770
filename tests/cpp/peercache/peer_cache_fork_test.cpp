// A fork waits for the making of a peer's TLS identity: the child never finds one of OpenSSL's
// process-wide locks held by a thread it does not have.
#include <gtest/gtest.h>

#include "peercache/peer_cache_tls.h"
#include "support/openssl_stop.h"

namespace rz::peercache {
namespace {

TEST(PeerCacheFork, ForkWaitsForTheMakingOfATlsIdentity) {
  TlsIdentity first(false);  // the one-time work before the first identity is not the one in question
  EXPECT_TRUE(test::ForkWaitedForOpenSslWork([] {
    test::StopInNextOpenSslAllocation();
    TlsIdentity identity(false);
  }));
}

}  // namespace
}  // namespace rz::peercache
