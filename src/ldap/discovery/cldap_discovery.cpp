// Domain-controller discovery: single NetLogon pings, site lookups, the random pick among
// controllers and the parallel ping that orders them.
#include "ldap/discovery/cldap_discovery.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "common/random_text.h"
#include "common/text/ascii.h"
#include "ldap/discovery/cldap_socket.h"
#include "ldap/discovery/dns_srv.h"

namespace rz::ldap {
namespace {

// Identifiers of the parallel ping: the position of the host in the list, from this base.
constexpr int32_t kHostPingFirstId = 777;
// The longest single wait of the parallel ping, between checks of its deadline.
constexpr int kHostPingSliceMs = 10;

// Each NetLogon ping gets a random id, and DecodeCldapNetlogonAnswer accepts only an answer that
// carries it.
int32_t RandomMessageId() { return static_cast<int32_t>(1 + RandomBelow(INT32_MAX)); }

}  // namespace

bool CldapGetDomainInfo(CldapDomainInfo& info, int timeoutMs, std::string_view domainName, std::string_view server,
                        std::string_view port) {
  // `info` is cleared first, so an early failure returns it empty.
  info = CldapDomainInfo();
  // With an empty `port`, `server` is split at its first ":" and the port defaults to 389. For
  // example, "dc1:3268" with "" gives host dc1 and port 3268. With a port given, `server` is used
  // whole as the host.
  const HostPort target = port.empty() ? SplitHostPort(server) : HostPort{std::string(server), std::string(port)};
  const std::optional<CldapSocket> socket = CldapSocket::Open(target.host, target.port);
  if (!socket) return false;
  const int32_t messageId = RandomMessageId();
  if (!socket->Send(CldapNetlogonRequest(messageId, domainName))) return false;
  // A stray datagram (an old answer, another id, a runt) is passed over while time remains.
  const int64_t deadline = MonotonicMs() + std::max(timeoutMs, 0);
  // A negative time-out counts as 0. The do loop runs at least once, so even a zero time-out looks
  // at a datagram that has already arrived.
  do {
    // Once the deadline has passed, the remaining time is 0 or negative, and Receive then only
    // checks without waiting.
    const std::optional<std::string> answer = socket->Receive(static_cast<int>(deadline - MonotonicMs()));
    if (answer && DecodeCldapNetlogonAnswer(*answer, messageId, info)) {
      info.ip = socket->PeerAddress();
      return true;
    }
  } while (MonotonicMs() < deadline);
  // A decode that failed part way may have filled some fields, so `info` is reset here rather than
  // left half-filled.
  info = CldapDomainInfo();
  return false;
}

// Servers are pinged one after another, each with the full `timeoutMs`, so n silent servers cost n
// time-outs. A server with no client site, or whose site has no SRV records, passes the turn to
// the next server.
std::vector<std::string> CldapSiteLdapControllers(const std::vector<std::string>& servers, std::string_view domainName,
                                                  std::string_view nameServer, int timeoutMs) {
  for (const std::string& server : servers) {
    CldapDomainInfo info;
    if (!CldapGetDomainInfo(info, timeoutMs, domainName, server, "") || info.clientSite.empty()) continue;
    std::vector<std::string> site = DnsSiteLdapControllers(info.clientSite, domainName, nameServer);
    if (!site.empty()) return site;
  }
  return servers;
}

std::string CldapGetBestLdapController(const std::vector<std::string>& servers, std::string_view domainName,
                                       std::string_view nameServer, int timeoutMs, CldapDomainInfo* info) {
  // Candidates are drawn at random without replacement. With `info`, each pick is pinged at most
  // once, and a failed pick is erased so it is never tried again. Without `info`, the first pick
  // is returned unpinged. A failed ping leaves `info` cleared, and each ping overwrites it, so on
  // success it holds only the winner's answer.
  std::vector<std::string> candidates = CldapSiteLdapControllers(servers, domainName, nameServer, timeoutMs);
  while (!candidates.empty()) {
    const size_t pick = RandomBelow(static_cast<uint32_t>(candidates.size()));
    // An empty port makes the candidate's own "host:port" from SRV be used.
    if (!info || CldapGetDomainInfo(*info, timeoutMs, domainName, candidates[pick], "")) return candidates[pick];
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  return {};
}

std::string CldapGetLdapController(std::string_view domainName, std::string_view nameServer, int timeoutMs,
                                   CldapDomainInfo* info) {
  return CldapGetBestLdapController(DnsLdapControllers(domainName, nameServer), domainName, nameServer, timeoutMs,
                                    info);
}

std::string CldapMyLdapController(std::string_view nameServer, std::string& domainName, int timeoutMs,
                                  CldapDomainInfo* info) {
  // `domainName` is written only when a controller is found, so a failure leaves the caller's
  // value as it was.
  std::string domain;
  const std::vector<std::string> controllers = DnsMyLdapControllers(nameServer, domain);
  if (controllers.empty()) return {};
  std::string controller = CldapGetBestLdapController(controllers, domain, nameServer, timeoutMs, info);
  if (!controller.empty()) domainName = domain;
  return controller;
}

// An empty default domain makes the search fall back to this machine's own domain. None of the
// outputs are written unless a controller is found.
bool CldapGetDefaultLdapController(std::string& controller, std::string& domainName, std::string& spn,
                                   CldapDomainInfo* info, int timeoutMs) {
  std::string domain = DefaultDnsDomain();
  std::string found = domain.empty() ? CldapMyLdapController({}, domain, timeoutMs, info)
                                     : CldapGetLdapController(domain, {}, timeoutMs, info);
  if (found.empty()) return false;
  spn = "LDAP/" + SplitHostPort(found).host + "@" + UpperAscii(domain);
  controller = std::move(found);
  domainName = std::move(domain);
  return true;
}

void CldapSortHosts(std::vector<std::string>& hosts, int timeoutMs, size_t maxCount) {
  if (hosts.empty()) return;
  // Every ping leaves before any answer is awaited, so the wait is one time-out for all hosts.
  std::vector<std::optional<CldapSocket>> sockets(hosts.size());
  // The id is kHostPingFirstId plus the host's position, so an answer proves which host it came
  // from. A host whose socket cannot be opened, or whose send fails, has its slot reset and never
  // joins the poll.
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostPort target = SplitHostPort(hosts[i]);
    sockets[i] = CldapSocket::Open(target.host, target.port);
    if (sockets[i] && !sockets[i]->Send(CldapHostPingRequest(kHostPingFirstId + static_cast<int32_t>(i))))
      sockets[i].reset();
  }
  std::vector<size_t> order;  // positions in `hosts`, answered first
  const int64_t deadline = MonotonicMs() + std::max(timeoutMs, 0);
  // The poll set is rebuilt each round from the sockets still open, because each socket is closed
  // once it has been read.
  for (;;) {
    std::vector<pollfd> waits;
    std::vector<size_t> waitHost;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!sockets[i]) continue;
      waits.push_back({sockets[i]->Fd(), POLLIN, 0});
      waitHost.push_back(i);
    }
    const int64_t left = deadline - MonotonicMs();
    // The wait stops in three cases: no host is left to wait for, the deadline has passed, or more
    // than `maxCount` hosts have answered. With `maxCount` 2, it stops at the third answer, and
    // with 0 at the first.
    if (waits.empty() || order.size() > maxCount || left <= 0) break;
    // Each poll lasts at most kHostPingSliceMs, so the deadline and the answer count are checked
    // again at least that often. An EINTR just starts another round.
    const int ready = poll(waits.data(), waits.size(), static_cast<int>(std::min<int64_t>(left, kHostPingSliceMs)));
    if (ready < 0 && errno != EINTR) break;
    // Any socket with an event is read once and closed, whether its datagram is a valid answer, a
    // stray one, or an error such as a refused port. A host with an invalid answer therefore ends
    // up among those that could not be pinged.
    for (size_t w = 0; ready > 0 && w < waits.size(); ++w) {
      if (!waits[w].revents) continue;
      const size_t i = waitHost[w];
      // A zero wait is used because poll has already reported the socket ready.
      const std::optional<std::string> answer = sockets[i]->Receive(0);
      if (answer && IsCldapHostPingAnswer(*answer, kHostPingFirstId + static_cast<int32_t>(i))) order.push_back(i);
      sockets[i].reset();
    }
  }
  // Sockets still open belong to hosts that stayed silent. They follow the answerers, in their
  // original order.
  for (size_t i = 0; i < sockets.size(); ++i)
    if (sockets[i]) order.push_back(i);
  // Every remaining host, in its original order, goes last: those with no socket, a failed send,
  // or an invalid answer.
  for (size_t i = 0; i < hosts.size(); ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  std::vector<std::string> sorted;
  sorted.reserve(hosts.size());
  // The strings are moved, not copied, and `hosts` is replaced as a whole.
  for (size_t i : order) sorted.push_back(std::move(hosts[i]));
  hosts = std::move(sorted);
}

std::vector<std::string> DnsLdapControllersSorted(int delayMs, size_t maxCount, std::string_view nameServer,
                                                  std::string& domainName) {
  // `domainName` is set by DnsMyLdapControllers only when some domain yields controllers, and
  // `delayMs` serves as the ping time-out.
  std::vector<std::string> controllers = DnsMyLdapControllers(nameServer, domainName);
  if (delayMs > 0) CldapSortHosts(controllers, delayMs, maxCount);
  return controllers;
}

}  // namespace rz::ldap
