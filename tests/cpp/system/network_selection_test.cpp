#include <gtest/gtest.h>

#include "system/network_adapters.h"

namespace rz::system {
namespace {

NetworkAdapter Adapter(std::string name, AdapterKind kind, int ifindex, int speed = 0, std::string gateway = "",
                       std::string broadcast = "", std::string ip = "") {
  NetworkAdapter adapter;
  adapter.name = adapter.friendlyName = std::move(name);
  adapter.address = "02:00:00:00:00:" + std::to_string(10 + ifindex);
  adapter.kind = kind;
  adapter.ifindex = ifindex;
  adapter.speed = speed;
  adapter.gateway = std::move(gateway);
  adapter.broadcast = std::move(broadcast);
  adapter.ip = std::move(ip);
  return adapter;
}

std::string Main(const std::vector<NetworkAdapter>& adapters, uint8_t filter) {
  std::optional<NetworkAdapter> found = MainAdapter(adapters, filter);
  return found ? found->name : "<none>";
}

TEST(MainAdapter, FilterBitsAndSortKeys) {
  const std::vector<NetworkAdapter> wifiOnly = {Adapter("wlan0", AdapterKind::WiFi, 3),
                                                Adapter("tun0", AdapterKind::Tunnel, 2)};
  const std::vector<NetworkAdapter> mixed = {
      Adapter("veth0", AdapterKind::Software, 2, 10000, "10.0.0.1", "10.0.0.255"),
      Adapter("wlan0", AdapterKind::WiFi, 3, 300),
      Adapter("eth1", AdapterKind::Ethernet, 5, 100),
      Adapter("eth0", AdapterKind::Ethernet, 4, 1000),
  };
  struct Case {
    const std::vector<NetworkAdapter>* adapters;
    uint8_t filter;
    const char* expected;
  } cases[] = {
      {&wifiOnly, 1, "wlan0"},   // no Ethernet adapter: the kind filter is skipped
      {&wifiOnly, 2, "wlan0"},
      {&mixed, 0, "veth0"},      // a gateway first
      {&mixed, 8, "eth0"},       // then Ethernet, the faster one
      {&mixed, 8 | 32, "eth0"},  // without speed: the lower index
      {&mixed, 8 | 16, "veth0"},  // without kind: the faster one
      {&mixed, 8 | 16 | 32, "veth0"},  // index 2 is the lowest
      {&mixed, 1, "eth0"},       // Ethernet only, then speed
      {&mixed, 2 | 16 | 32 | 8, "wlan0"},  // Ethernet or Wi-Fi, by index
      {&mixed, 4 | 8, "veth0"},  // the only one with a broadcast address
  };
  for (const Case& c : cases) EXPECT_EQ(Main(*c.adapters, c.filter), c.expected) << int(c.filter);
  EXPECT_EQ(Main({}, 0), "<none>");
}

TEST(AdapterByName, NetworksNamesAndHardwareAddresses) {
  const std::vector<NetworkAdapter> adapters = {
      Adapter("tap0", AdapterKind::Software, 2, 0, "", "", "10.1.2.9"),
      Adapter("Eth0", AdapterKind::Ethernet, 3, 0, "", "", "10.1.2.3"),
      Adapter("br0", AdapterKind::Software, 4, 0, "", "", "192.168.7.7"),
  };
  auto name = [&](const std::string& text) {
    std::optional<NetworkAdapter> found = AdapterByName(adapters, text);
    return found ? found->name : "<none>";
  };
  EXPECT_EQ(name("10.1.2.0/24"), "Eth0");  // both inside: the better kind wins
  EXPECT_EQ(name("192.168.0.0/16"), "br0");
  EXPECT_EQ(name("10.9.0.0/16"), "<none>");
  EXPECT_EQ(name("0.0.0.0/0"), "Eth0");
  EXPECT_EQ(name("eth0"), "Eth0");
  EXPECT_EQ(name("02:00:00:00:00:14"), "br0");
  EXPECT_EQ(name("10.1.2.0/33"), "<none>");  // not a network: looked up as a name
  EXPECT_EQ(name("nothing"), "<none>");
}

}  // namespace
}  // namespace rz::system
