// Interface discovery and the broadcast lookup of the peer cache.
#include "peercache/peer_cache_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <memory>

#include "common/exit_phase.h"
#include "common/text/c_locale.h"
#include "common/text/encoding.h"
#include "common/unique_fd.h"
#include "peercache/peer_cache_random.h"

namespace rz::peercache {
namespace {

// Once a first answer has come, the deadline is cut to at most this long after it, so later
// answers are gathered only briefly.
constexpr auto kGraceAfterFirstAnswer = std::chrono::milliseconds(5);

// Frees the list from getifaddrs on every return path of FindNetworkInterface.
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// A filter that is empty or holds only separators matches every name; otherwise it is split on
// commas, semicolons and spaces, and the name matches if any piece does.
bool MatchesFilter(const char* name, const std::string& filter) {
  if (filter.find_first_not_of(",; ") == std::string::npos) return true;
  for (size_t start = 0; start < filter.size();) {
    size_t end = filter.find_first_of(",; ", start);
    if (end == std::string::npos) end = filter.size();
    // The end > start test skips empty pieces, such as the one between the two commas of
    // "eth*,,en*".
    if (end > start && MaskMatches(filter.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The buffer starts zeroed, so a failed inet_ntop yields an empty string.
std::string Ipv4Text(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr value{address};
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

std::string NetworkInterface::Text() const {
  return name + " " + Ipv4Text(address) + "/" + std::to_string(std::popcount(ntohl(netmask)));
}

std::optional<NetworkInterface> FindNetworkInterface(const std::string& name, const std::string& filter) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
  for (ifaddrs* item = raw; item; item = item->ifa_next) {
    if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP)) continue;
    // With a name, only that exact interface counts; without one, loopback, non-broadcast and
    // filter-rejected interfaces are skipped. The first match wins.
    if (name.empty() ? (item->ifa_flags & IFF_LOOPBACK) || !(item->ifa_flags & IFF_BROADCAST) ||
                           !MatchesFilter(item->ifa_name, filter)
                     : name != item->ifa_name)
      continue;
    NetworkInterface found;
    found.name = item->ifa_name;
    found.address = reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
    found.netmask = item->ifa_netmask ? reinterpret_cast<sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr : 0;
    found.broadcast = (item->ifa_flags & IFF_BROADCAST) && item->ifa_broadaddr
                          ? reinterpret_cast<sockaddr_in*>(item->ifa_broadaddr)->sin_addr.s_addr
                          : (found.address | ~found.netmask);
    return found;
  }
  return std::nullopt;
}

std::vector<PeerAnswer> BroadcastQuery(const NetworkInterface& network, const PeerKey& key, std::string_view hashHex,
                                       const LookupOptions& options) {
  std::vector<PeerAnswer> answers;
  std::optional<std::string> hash = HexDecode(hashHex);
  // A hash that does not decode or is not a valid hash gives no answers, and nothing is sent.
  if (!hash || !IsHashHex(hashHex)) return answers;
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return answers;
  int on = 1;
  // Without SO_BROADCAST, sending to the broadcast address is refused.
  setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = network.address;
  // Binding to the interface's address makes the query leave through that interface and the
  // answers come back on this socket.
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return answers;

  Message query;
  query.kind = MessageKind::Query;
  // The random nonce ties each answer to this query, so stale or foreign answers are dropped.
  query.nonce = RandomId();
  query.sender = options.selfId;
  query.hash = *hash;
  std::string datagram = key.Encode(query);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(options.port);
  target.sin_addr.s_addr = network.broadcast;
  if (sendto(fd.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0)
    return answers;

  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  char buffer[512];
  for (;;) {
    // The wait left is recomputed on each pass. A time-out or poll error ends the gathering.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd.Get(), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    ParkIfExiting();  // see common/exit_phase.h
    if (ready <= 0) break;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    ssize_t size = recvfrom(fd.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // A failed or empty receive is skipped, and the loop keeps waiting until the deadline.
    if (size <= 0) continue;
    std::optional<Message> answer = key.Decode(std::string_view(buffer, static_cast<size_t>(size)));
    // Drops datagrams that do not decode, are not answers, belong to another query or hash, or
    // come from this node itself.
    if (!answer || answer->kind != MessageKind::Answer || answer->nonce != query.nonce || answer->hash != *hash ||
        answer->sender == options.selfId)
      continue;
    // The HTTP side must be where the answer came from: a forged address would send us elsewhere.
    if (answer->ipv4 != from.sin_addr.s_addr) continue;
    answers.push_back({answer->ipv4, answer->port, answer->size, answer->pin});
    if (options.firstOnly || (options.maxResponses > 0 && static_cast<int>(answers.size()) >= options.maxResponses))
      break;
    // std::min means the grace period can only shorten the deadline, never extend it past the full
    // time-out.
    if (answers.size() == 1) deadline = std::min(deadline, Clock::now() + kGraceAfterFirstAnswer);
  }
  return answers;
}

}  // namespace rz::peercache
