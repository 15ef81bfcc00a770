// The choice of the network interface.
#include <gtest/gtest.h>

#include "peercache/peer_cache_network.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// The filter is a list separated by ", " or ";". A pattern made of the automatic choice's first
// letter plus "*" must keep that same choice, and patterns matching nothing leave no interface at
// all. A name given outright bypasses the filter.
TEST(PeerCacheNetwork, TheInterfaceFilterNarrowsTheAutomaticChoice) {
  std::optional<NetworkInterface> any = FindNetworkInterface("");
  if (!any) GTEST_SKIP() << "no broadcast-capable interface";
  EXPECT_EQ(FindNetworkInterface("", "zz-none*, " + any->name.substr(0, 1) + "*"), any);
  EXPECT_FALSE(FindNetworkInterface("", "zz-none*;zz-other"));
  EXPECT_TRUE(FindNetworkInterface("lo", "zz-none*")) << "a named interface is taken as named";
}

}  // namespace
}  // namespace rz::peercache_tests
