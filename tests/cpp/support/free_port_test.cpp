// The port helper of the C++ suites: picks outside the kernel's ephemeral range, free for every
// protocol asked, and servers started again on fresh ports when their bind loses.
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace rz::test {
namespace {

TEST(FreePort, PicksBelowTheEphemeralRangeAndFreeForEveryProtocolAsked) {
  const PortRange ephemeral = EphemeralPorts();
  for (Protocols protocols : {Protocols::Tcp, Protocols::Udp, Protocols::TcpAndUdp}) {
    const uint16_t port = FreePort(protocols);
    if (ephemeral.low > 20000) {
      EXPECT_GE(port, 10000);
      EXPECT_LT(port, ephemeral.low);
    }
    // Both kinds are bindable on the wildcard address, as a server binding either would need.
    EXPECT_TRUE(BindSocket(SOCK_STREAM, port, htonl(INADDR_ANY)) || protocols == Protocols::Udp);
    EXPECT_TRUE(BindSocket(SOCK_DGRAM, port, htonl(INADDR_ANY)) || protocols == Protocols::Tcp);
  }
}

TEST(FreePort, APortHeldForOneProtocolOnAnyAddressIsNotFreeForIt) {
  struct Case {
    int type;
    const char* address;
    Protocols asked;
    bool free;
  } cases[] = {
      {SOCK_STREAM, "127.0.0.1", Protocols::Tcp, false},
      {SOCK_STREAM, "127.0.0.1", Protocols::TcpAndUdp, false},
      {SOCK_STREAM, "127.0.0.1", Protocols::Udp, true},
      {SOCK_DGRAM, "127.0.0.1", Protocols::Udp, false},
      {SOCK_DGRAM, "127.0.0.1", Protocols::TcpAndUdp, false},
      {SOCK_DGRAM, "127.0.0.1", Protocols::Tcp, true},
      // A server binding the wildcard address cannot share the port with one on another address.
      {SOCK_DGRAM, "127.0.0.2", Protocols::TcpAndUdp, false},
      {SOCK_STREAM, "127.0.0.2", Protocols::Tcp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type == SOCK_STREAM ? "TCP" : "UDP") + " held on " + c.address + ", asked " +
                 std::to_string(static_cast<int>(c.asked)));
    in_addr address{};
    inet_pton(AF_INET, c.address, &address);
    // Held on a pick of FreePort: a port of the kernel's choice may carry anyone's outgoing TCP
    // connection as well, which would make it not free for the other protocol either.
    const uint16_t port = FreePort(Protocols::TcpAndUdp);
    const UniqueFd holder = BindSocket(c.type, port, address.s_addr);
    ASSERT_TRUE(holder);
    EXPECT_EQ(PortIsFree(port, c.asked), c.free);
  }
}

TEST(StartOnFreePort, StartsAgainOnAFreshPortUntilTheServerStarts) {
  std::vector<uint16_t> tried;
  const uint16_t port = StartOnFreePort(Protocols::TcpAndUdp, [&](uint16_t offered) {
    tried.push_back(offered);
    return tried.size() == 3;
  });
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(port, tried.back());

  tried.clear();
  EXPECT_THROW(StartOnFreePort(Protocols::Tcp, [&](uint16_t offered) {
    tried.push_back(offered);
    return false;
  }, 4), std::runtime_error);
  EXPECT_EQ(tried.size(), 4u);
}

}  // namespace
}  // namespace rz::test
