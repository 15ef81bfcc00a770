// SRV queries through c-ares, which takes a name server per query channel and time-outs in
// milliseconds; polled here until answered or out of time.
#include "ldap/discovery/dns_srv.h"

#include <ares.h>
#include <ares_nameser.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "common/fork_safety.h"
#include "common/no_destructor.h"

namespace rz::ldap {
namespace {

// This deleter lets a Channel destroy its c-ares channel on every return path.
struct ChannelDestroy {
  void operator()(ares_channel channel) const noexcept { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDestroy>;

// ares_free_data releases the whole linked list of SRV records.
struct SrvFree {
  void operator()(ares_srv_reply* reply) const noexcept { ares_free_data(reply); }
};

// The library's one-time set-up, which a fork must not cut in half (see common/fork_safety.h).
// Never destroyed: a thread may still look up a name while the process exits.
NoDestructor<ForkSafeOnce> libraryInit;
// This flag is written only inside the one-time set-up and read after it.
bool libraryReady = false;

bool LibraryReady() {
  // The result of the single set-up stays in `libraryReady`, so every later call returns that same
  // result.
  libraryInit->Call([] { libraryReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
  return libraryReady;
}

// A channel with one try per server and the given time-out; nothing when c-ares cannot start or
// the name server text does not parse.
Channel OpenChannel(std::string_view nameServer, int timeoutMs) {
  if (!LibraryReady()) return nullptr;
  ares_options options{};
  // ARES_OPT_TIMEOUTMS makes `timeout` a count of milliseconds, raised to at least 1.
  // ARES_OPT_TRIES with 1 gives one try per server.
  options.timeout = std::max(timeoutMs, 1);
  options.tries = 1;
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) return nullptr;
  // The channel is owned before the servers are set, so it is destroyed if `nameServer` does not
  // parse. An empty `nameServer` keeps the system's resolver setup.
  Channel channel(raw);
  if (!nameServer.empty() && ares_set_servers_ports_csv(raw, std::string(nameServer).c_str()) != ARES_SUCCESS)
    return nullptr;
  return channel;
}

// The callback sets `done`, and RunChannel loops until it is set. `hosts` holds "host:port" texts.
struct SrvAnswer {
  bool done = false;
  std::vector<std::string> hosts;
};

void OnSrvAnswer(void* argument, int status, int, unsigned char* buffer, int length) {
  auto& answer = *static_cast<SrvAnswer*>(argument);
  // `done` is set before any check, so a failed or unparsable answer also ends the wait.
  answer.done = true;
  ares_srv_reply* first = nullptr;
  if (status != ARES_SUCCESS || ares_parse_srv_reply(buffer, length, &first) != ARES_SUCCESS) return;
  const std::unique_ptr<ares_srv_reply, SrvFree> records(first);
  for (const ares_srv_reply* record = first; record; record = record->next) {
    // A record for host dc1.ad.test on port 389 becomes "dc1.ad.test:389". A text already in the
    // list is skipped, and the rest keep the answer's order, with no use of priority or weight.
    std::string host = std::string(record->host) + ":" + std::to_string(record->port);
    if (std::find(answer.hosts.begin(), answer.hosts.end(), host) == answer.hosts.end())
      answer.hosts.push_back(std::move(host));
  }
}

// Runs the channel's queries until none is pending; c-ares's own time-outs end every query.
void RunChannel(ares_channel channel, const SrvAnswer& answer) {
  while (!answer.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // The bit mask says, for each socket, whether c-ares wants to read it, write it, or both.
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd waits[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events) waits[count++] = {sockets[i], events, 0};
    }
    timeval longest{1, 0}, left{};
    // ares_timeout returns the sooner of c-ares's next time-out and `longest`, so one poll waits
    // at most a second.
    const timeval* next = ares_timeout(channel, &longest, &left);
    // Microseconds are rounded up. For example, 0 s and 1500 µs give 2 ms rather than 1, so the
    // poll does not wake before the time-out is due.
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    const int ready = poll(waits, count, waitMs);
    // An interrupted poll falls through to the time-out branch and goes round again. Any other
    // poll error ends the wait.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      // With no socket passed, ares_process_fd only handles expired time-outs. These end queries
      // that got no answer and call their callbacks.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!waits[i].revents) continue;
      // POLLERR and POLLHUP are handed over as readable, so c-ares finds the error when it reads.
      const bool readable = waits[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = waits[i].revents & POLLOUT;
      ares_process_fd(channel, readable ? waits[i].fd : ARES_SOCKET_BAD, writable ? waits[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// `lock` guards `text`, the process-wide default DNS domain.
struct DefaultDomain {
  ForkSafeMutex lock{AtFork::Wait};
  std::string text;
};

// The value is built on its first Get.
constinit ForkSafeLazy<DefaultDomain> defaultDomain;

}  // namespace

// An empty name, or a channel that cannot be opened, gives an empty list. So does a failed query,
// since the callback then adds nothing.
std::vector<std::string> DnsSrvHosts(std::string_view name, std::string_view nameServer, int timeoutMs) {
  const Channel channel = OpenChannel(nameServer, timeoutMs);
  if (!channel || name.empty()) return {};
  SrvAnswer answer;
  ares_query(channel.get(), std::string(name).c_str(), C_IN, T_SRV, OnSrvAnswer, &answer);
  // The answer may come through the callback during ares_query itself. RunChannel then returns at
  // once.
  RunChannel(channel.get(), answer);
  return std::move(answer.hosts);
}

std::vector<std::string> DnsLdapControllers(std::string_view domain, std::string_view nameServer) {
  if (domain.empty()) return {};
  // For example, domain "ad.test" gives the query "_ldap._tcp.ad.test".
  return DnsSrvHosts("_ldap._tcp." + std::string(domain), nameServer, kDnsQueryTimeoutMs);
}

std::vector<std::string> DnsSiteLdapControllers(std::string_view site, std::string_view domain,
                                                std::string_view nameServer) {
  if (site.empty() || domain.empty()) return {};
  // For example, site "Hq" in "ad.test" gives the query "_ldap._tcp.Hq._sites.ad.test".
  return DnsSrvHosts("_ldap._tcp." + std::string(site) + "._sites." + std::string(domain), nameServer,
                     kDnsQueryTimeoutMs);
}

// The search domains are read back from a channel set up from the system's resolver configuration.
// ares_destroy_options frees the copy that ares_save_options made.
std::vector<std::string> DnsSearchDomains() {
  const Channel channel = OpenChannel({}, kDnsQueryTimeoutMs);
  if (!channel) return {};
  ares_options options{};
  int mask = 0;
  if (ares_save_options(channel.get(), &options, &mask) != ARES_SUCCESS) return {};
  std::vector<std::string> domains;
  for (int i = 0; i < options.ndomains; ++i) domains.emplace_back(options.domains[i]);
  ares_destroy_options(&options);
  return domains;
}

std::vector<std::string> DnsMyLdapControllers(std::string_view nameServer, std::string& domain) {
  std::vector<std::string> candidates;
  // A default domain, when set, is the only candidate; otherwise the search domains are tried in
  // their order.
  if (std::string fixed = DefaultDnsDomain(); !fixed.empty())
    candidates.push_back(std::move(fixed));
  else
    candidates = DnsSearchDomains();
  for (const std::string& candidate : candidates) {
    std::vector<std::string> controllers = DnsLdapControllers(candidate, nameServer);
    if (controllers.empty()) continue;
    // `domain` is written only for the first candidate that has controllers, and left untouched
    // when none has.
    domain = candidate;
    return controllers;
  }
  return {};
}

std::string DefaultDnsDomain() {
  DefaultDomain& domain = defaultDomain.Get();
  // A copy is returned under the lock, so a concurrent SetDefaultDnsDomain cannot change the text
  // while it is being read.
  std::lock_guard hold(domain.lock);
  return domain.text;
}

void SetDefaultDnsDomain(std::string_view domain) {
  DefaultDomain& kept = defaultDomain.Get();
  std::lock_guard hold(kept.lock);
  // The text is stored as given. An empty `domain` makes the lookups fall back to the search
  // domains.
  kept.text = std::string(domain);
}

}  // namespace rz::ldap
