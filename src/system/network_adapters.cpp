// Adapters from getifaddrs, sysfs and the kernel's routing table; the selection rules over them.
#include "system/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/unique_fd.h"

namespace rz::system {
namespace {

std::string SysfsText(const std::string& name, const char* attribute) {
  // An interface name never holds "/", so the path stays under the interface's folder.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::string();
  try {
    std::string text = TryFileToString("/sys/class/net/" + name + "/" + attribute, 4096).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  } catch (const EPelkException&) {
    return std::string();  // the kernel refuses the read for links with no speed, say
  }
}

int SysfsNumber(const std::string& name, const char* attribute) {
  std::string text = SysfsText(name, attribute);
  if (text.empty()) return 0;
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

bool SysfsExists(const std::string& name, const char* entry) {
  struct stat info{};
  return name.find('/') == std::string::npos && stat(("/sys/class/net/" + name + "/" + entry).c_str(), &info) == 0;
}

AdapterKind KindOf(const std::string& name) {
  int type = SysfsNumber(name, "type");
  std::string uevent = SysfsText(name, "uevent");
  if (uevent.find("DEVTYPE=wwan") != std::string::npos) return AdapterKind::Cellular;
  if (SysfsExists(name, "wireless") || SysfsExists(name, "phy80211") ||
      uevent.find("DEVTYPE=wlan") != std::string::npos)
    return AdapterKind::WiFi;
  switch (type) {
    case ARPHRD_ETHER:
      // veth, bridges, taps and the like have no device behind them.
      return SysfsExists(name, "device") ? AdapterKind::Ethernet : AdapterKind::Software;
    case ARPHRD_PPP:
      return AdapterKind::Ppp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // IPv6 GRE
    case ARPHRD_NONE:  // tun devices
      return AdapterKind::Tunnel;
    case ARPHRD_RAWIP:
      return AdapterKind::Cellular;
    default:
      return AdapterKind::Undefined;
  }
}

std::string Ipv4Text(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  return text;
}

// The default IPv4 gateway of each interface, from the kernel's routing table.
std::map<std::string, std::string> DefaultGateways() {
  std::map<std::string, std::string> gateways;
  std::string table;
  try {
    table = TryFileToString("/proc/net/route", 4 * 1024 * 1024).value_or("");
  } catch (const EPelkException&) {
    return gateways;
  }
  size_t at = table.find('\n');  // past the header line
  while (at != std::string::npos && at + 1 < table.size()) {
    size_t end = table.find('\n', at + 1);
    std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    char name[64] = {};
    unsigned destination = 0, gateway = 0, flags = 0;
    if (std::sscanf(line.c_str(), "%63s %x %x %x", name, &destination, &gateway, &flags) != 4) continue;
    if (destination != 0 || !(flags & 0x2) || gateways.count(name)) continue;  // RTF_GATEWAY
    in_addr address{};
    address.s_addr = gateway;  // the file holds it in network byte order, as hex of the stored word
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    gateways[name] = text;
  }
  return gateways;
}

struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

IfAddrsPtr Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  return IfAddrsPtr(list);
}

// Position in the kind order of the selection: Ethernet, Wi-Fi, undefined, PPP, tunnel, cellular, software.
int KindRank(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Ethernet: return 0;
    case AdapterKind::WiFi: return 1;
    case AdapterKind::Undefined: return 2;
    case AdapterKind::Ppp: return 3;
    case AdapterKind::Tunnel: return 4;
    case AdapterKind::Cellular: return 5;
    case AdapterKind::Software: return 6;
  }
  return 7;
}

std::string AdapterText(const NetworkAdapter& a) {
  return a.name + " " + a.address + " " + a.ip + " " + a.netmask + " " + a.broadcast + " " + a.gateway;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseCidr(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  in_addr network{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &network) != 1) return std::nullopt;
  std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), IsAsciiDigit)) return std::nullopt;
  int prefix = std::stoi(bits);
  if (prefix > 32) return std::nullopt;
  uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return std::make_pair(ntohl(network.s_addr) & mask, mask);
}

bool IsPrivate(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (172u << 4 | 1) || (ip >> 16) == (192u << 8 | 168);
}

// 169.254.0.0 to 169.254.254.255: addresses a host gives itself when no DHCP server answered.
bool IsAutomatic(uint32_t ip) { return (ip >> 16) == (169u << 8 | 254) && ((ip >> 8) & 0xFF) != 255; }

struct AdapterCache {
  int64_t window[2] = {-1, -1};
  std::vector<NetworkAdapter> lists[2];
  // Held while the adapters are read: a forked child gets it afresh and reads them again.
  ForkSafeMutex lock{AtFork::Renew, [this] {
    for (int slot = 0; slot < 2; ++slot) {
      window[slot] = -1;
      AbandonInChild(lists[slot]);
    }
  }};
};

AdapterCache& Cache() {
  static constinit ForkSafeLazy<AdapterCache> cache;  // used from any thread until the process ends
  return cache.Get();
}

}  // namespace

std::vector<NetworkAdapter> ReadNetworkAdapters(bool onlyUp) {
  std::vector<NetworkAdapter> adapters;
  IfAddrsPtr list = Interfaces();
  if (!list) return adapters;
  std::map<std::string, std::string> gateways = DefaultGateways();
  // The link entries give the order and the hardware address; the IPv4 entries complete them.
  for (ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name) continue;
    if (entry->ifa_flags & IFF_LOOPBACK) continue;
    if (onlyUp && !(entry->ifa_flags & IFF_UP)) continue;
    NetworkAdapter adapter;
    adapter.name = entry->ifa_name;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    adapter.address = HexPairs(std::string_view(reinterpret_cast<const char*>(link->sll_addr),
                                                std::min<size_t>(link->sll_halen, sizeof link->sll_addr)),
                               ':', HexCase::Lower);
    adapter.ifindex = static_cast<int>(if_nametoindex(entry->ifa_name));
    std::string alias = SysfsText(adapter.name, "ifalias");
    adapter.friendlyName = alias.empty() ? adapter.name : alias;
    adapter.kind = KindOf(adapter.name);
    adapter.mtu = SysfsNumber(adapter.name, "mtu");
    adapter.speed = SysfsNumber(adapter.name, "speed");
    if (auto found = gateways.find(adapter.name); found != gateways.end()) adapter.gateway = found->second;
    adapters.push_back(std::move(adapter));
  }
  for (ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    for (NetworkAdapter& adapter : adapters)
      if (adapter.name == entry->ifa_name && adapter.ip.empty()) {
        adapter.ip = Ipv4Text(entry->ifa_addr);
        adapter.netmask = Ipv4Text(entry->ifa_netmask);
        // Without a broadcast address of its own, the C library hands back the address itself.
        if (entry->ifa_flags & IFF_BROADCAST) adapter.broadcast = Ipv4Text(entry->ifa_broadaddr);
        if (adapter.broadcast == adapter.ip) adapter.broadcast.clear();
      }
  }
  return adapters;
}

std::vector<NetworkAdapter> CachedNetworkAdapters(bool onlyUp) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t window = now.tv_sec / 64;
  AdapterCache& cache = Cache();
  std::lock_guard<ForkSafeMutex> guard(cache.lock);
  int slot = onlyUp ? 0 : 1;
  if (cache.window[slot] != window) {
    cache.lists[slot] = ReadNetworkAdapters(onlyUp);
    cache.window[slot] = window;
  }
  return cache.lists[slot];
}

void FlushNetworkAdapterCache() {
  AdapterCache& cache = Cache();
  std::lock_guard<ForkSafeMutex> guard(cache.lock);
  for (int slot = 0; slot < 2; ++slot) {
    cache.window[slot] = -1;
    cache.lists[slot].clear();
  }
}

std::optional<NetworkAdapter> MainAdapter(std::vector<NetworkAdapter> adapters, uint8_t filter) {
  auto keepIf = [&](auto&& allowed) {
    // A filter that would leave nothing is not applied.
    if (std::any_of(adapters.begin(), adapters.end(), allowed))
      adapters.erase(std::remove_if(adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return !allowed(a); }),
                     adapters.end());
  };
  if (filter & 2)
    keepIf([](const NetworkAdapter& a) { return a.kind == AdapterKind::Ethernet || a.kind == AdapterKind::WiFi; });
  else if (filter & 1)
    keepIf([](const NetworkAdapter& a) { return a.kind == AdapterKind::Ethernet; });
  if (filter & 4) keepIf([](const NetworkAdapter& a) { return !a.broadcast.empty(); });
  if (adapters.empty()) return std::nullopt;
  std::vector<size_t> order(adapters.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t left, size_t right) {
    const NetworkAdapter &a = adapters[left], &b = adapters[right];
    if (!(filter & 8) && a.gateway.empty() != b.gateway.empty()) return !a.gateway.empty();
    if (!(filter & 16) && KindRank(a.kind) != KindRank(b.kind)) return KindRank(a.kind) < KindRank(b.kind);
    if (!(filter & 32) && a.speed != b.speed) return a.speed > b.speed;
    if (a.ifindex != b.ifindex) return a.ifindex < b.ifindex;
    return AdapterText(a) < AdapterText(b);
  });
  return adapters[order.front()];
}

std::optional<NetworkAdapter> AdapterByName(const std::vector<NetworkAdapter>& adapters, const std::string& text) {
  if (auto network = ParseCidr(text)) {
    const NetworkAdapter* best = nullptr;
    for (const NetworkAdapter& adapter : adapters) {
      in_addr ip{};
      if (inet_pton(AF_INET, adapter.ip.c_str(), &ip) != 1) continue;
      if ((ntohl(ip.s_addr) & network->second) != network->first) continue;
      if (!best || KindRank(adapter.kind) < KindRank(best->kind)) best = &adapter;
    }
    return best ? std::optional<NetworkAdapter>(*best) : std::nullopt;
  }
  for (const NetworkAdapter& adapter : adapters)
    if (SameTextAscii(adapter.name, text) || (!adapter.address.empty() && SameTextAscii(adapter.address, text)))
      return adapter;
  return std::nullopt;
}

std::vector<std::string> IpAddresses(uint8_t kind) {
  std::vector<std::string> addresses;
  if (kind > 7) return addresses;
  IfAddrsPtr list = Interfaces();
  for (ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      if (kind == 2) continue;
      uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (ip == 0 || ip == 0x7F000001) continue;
      bool wanted = kind <= 1 || (kind == 3 && !IsPrivate(ip)) || (kind == 4 && IsPrivate(ip)) ||
                    (kind == 5 && !IsAutomatic(ip)) || (kind == 6 && !IsPrivate(ip) && !IsAutomatic(ip)) ||
                    (kind == 7 && IsPrivate(ip) && !IsAutomatic(ip));
      if (wanted) addresses.push_back(Ipv4Text(entry->ifa_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6 && (kind == 0 || kind == 2)) {
      const auto* ip6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (ip6->sin6_scope_id != 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &ip6->sin6_addr, text, sizeof text);
      addresses.push_back(text);
    }
  }
  return addresses;
}

std::string LocalAddressFor(const std::string& remote) {
  if (remote.empty()) return std::string();
  for (const char* port : {"53", "80", "443", "123", "9"}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    if (getaddrinfo(remote.c_str(), port, &hints, &found) != 0 || !found) continue;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, freeaddrinfo);
    UniqueFd socket(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket || connect(socket.Get(), found->ai_addr, found->ai_addrlen) != 0) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&local), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    return host;
  }
  return std::string();
}

}  // namespace rz::system
