// A fork waits for the making of an LDAPS connection's TLS context: the child never finds one of
// OpenSSL's process-wide locks held by a thread it does not have.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/exceptions.h"
#include "ldap/tls_socket.h"
#include "support/free_port.h"
#include "support/openssl_stop.h"

namespace rz::ldap {
namespace {

TEST(TlsSocketFork, ForkWaitsForTheMakingOfTheTlsContext) {
  // A server that never answers the handshake: the context is made once the connection is up.
  UniqueFd listener = test::BindAnyPort(SOCK_STREAM);
  const std::string port = std::to_string(test::BoundPort(listener.Get()));
  auto open = [&port] {
    NetTlsContext context;
    context.ignoreCertificateErrors = true;
    try {
      CrtSocket::Open("127.0.0.1", port, 200, true, context);
    } catch (const ENetSock&) {
    }
  };
  open();  // the one-time work before the first context is not the one in question
  EXPECT_TRUE(test::ForkWaitedForOpenSslWork([&open] {
    test::StopInNextOpenSslAllocation();
    open();
  }));
}

}  // namespace
}  // namespace rz::ldap
