// The network side of the peer cache: the interface it works on and the broadcast lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peercache/peer_cache_protocol.h"

namespace rz::peercache {

struct NetworkInterface {
  std::string name;
  uint32_t address = 0;  // IPv4, network byte order
  uint32_t netmask = 0;
  uint32_t broadcast = 0;

  // "<name> <address>/<prefix length>": what the service reports as its interface.
  std::string Text() const;
  bool SameSubnet(uint32_t other) const { return (other & netmask) == (address & netmask); }
  bool operator==(const NetworkInterface&) const = default;
};

std::string Ipv4Text(uint32_t address);

// The named interface, or the first one that is up, not loopback, broadcast-capable, has an IPv4
// address and whose name matches `filter` (shell patterns separated by commas, semicolons or
// spaces, such as "eth*,en*"; empty for any); nothing when there is none.
std::optional<NetworkInterface> FindNetworkInterface(const std::string& name, const std::string& filter = "");

struct PeerAnswer {
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;
  uint64_t size = 0;
  std::string pin;  // the SHA-256 of its TLS key, empty when it serves in clear
};

struct LookupOptions {
  uint16_t port = 0;       // where the peers listen
  int timeoutMs = 0;       // longest wait for answers
  int maxResponses = 0;    // stop after that many answers (0: no bound)
  bool firstOnly = false;  // stop at the first answer
  uint64_t selfId = 0;     // our own node, whose answers are skipped
};

// Broadcasts a query for the file of that hash on the interface and gathers the answers of the
// peers holding it, in the order they came. Once one peer answered, the others get a short
// grace period rather than the full time-out: on one network they answer within it.
std::vector<PeerAnswer> BroadcastQuery(const NetworkInterface& network, const PeerKey& key, std::string_view hashHex,
                                       const LookupOptions& options);

}  // namespace rz::peercache
