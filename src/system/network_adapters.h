// The machine's network adapters and addresses, and the rules that pick one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rz::system {

enum class AdapterKind : int { Undefined = 0, Ethernet = 1, WiFi = 2, Tunnel = 3, Ppp = 4, Cellular = 5, Software = 6 };

struct NetworkAdapter {
  std::string name;          // the interface name, also its system and display name
  std::string friendlyName;  // the interface alias when one is set, else the name
  std::string address;       // hardware address, "aa:bb:..." lower case; empty when the link has none
  std::string ip, netmask, broadcast, gateway;  // IPv4, empty when none
  int ifindex = 0;
  AdapterKind kind = AdapterKind::Undefined;
  int mtu = 0;
  int speed = 0;  // Mb/s as the kernel reports it, 0 when it reports none
};

// Every adapter but the loopback, in the system's order; `onlyUp` keeps those that are up.
std::vector<NetworkAdapter> ReadNetworkAdapters(bool onlyUp);

// The same lists, kept for the current 64-second window of the monotonic clock.
std::vector<NetworkAdapter> CachedNetworkAdapters(bool onlyUp);
void FlushNetworkAdapterCache();

// The main adapter among `adapters` (those that are up) under the filter bits: 1 Ethernet only,
// 2 Ethernet or Wi-Fi only, 4 a broadcast address wanted, 8/16/32 ignore gateway/kind/speed.
std::optional<NetworkAdapter> MainAdapter(std::vector<NetworkAdapter> adapters, uint8_t filter);

// The adapter for `text`: an IPv4 network "a.b.c.d/n" picks the best-kind adapter inside it;
// otherwise the first whose name or hardware address equals it, ignoring ASCII case.
std::optional<NetworkAdapter> AdapterByName(const std::vector<NetworkAdapter>& adapters, const std::string& text);

// The addresses of the interfaces that are up (loopback excluded) for the kinds 0 to 7: any, IPv4,
// IPv6, IPv4 public, IPv4 private, then the same three without the automatic 169.254 range.
std::vector<std::string> IpAddresses(uint8_t kind);

// The local address that a UDP socket connected to `remote` would use, trying the ports 53, 80,
// 443, 123 and 9 in turn; empty when none connects.
std::string LocalAddressFor(const std::string& remote);

}  // namespace rz::system
