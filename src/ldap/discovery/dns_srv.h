// DNS SRV lookups of the directory's controllers, with millisecond time-outs and an optional
// name server of the caller's choosing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz::ldap {

// The time-out of each query the discovery makes.
inline constexpr int kDnsQueryTimeoutMs = 200;

// The SRV records of `name` as "host:port" texts, in the order of the answer, without
// duplicates. `nameServer` is an address, optionally with ":port" ("[v6]:port" for IPv6); empty
// means the system's servers. Any failure gives an empty list.
std::vector<std::string> DnsSrvHosts(std::string_view name, std::string_view nameServer, int timeoutMs);

// The LDAP controllers of `domain`: the records of "_ldap._tcp.<domain>".
std::vector<std::string> DnsLdapControllers(std::string_view domain, std::string_view nameServer);
// The LDAP controllers of the client's site: the records of "_ldap._tcp.<site>._sites.<domain>".
std::vector<std::string> DnsSiteLdapControllers(std::string_view site, std::string_view domain,
                                                std::string_view nameServer);

// The search domains of the system's resolver configuration.
std::vector<std::string> DnsSearchDomains();

// The controllers of this machine's own domain: the process-wide default domain when one is set,
// else each search domain in turn until one has controllers; `domain` receives the domain that
// gave them (left unchanged when none did).
std::vector<std::string> DnsMyLdapControllers(std::string_view nameServer, std::string& domain);

// The process-wide default DNS domain that the machine's own-domain lookups try first (empty
// when unset). The LDAP client sets it from its Kerberos domain when it connects.
std::string DefaultDnsDomain();
void SetDefaultDnsDomain(std::string_view domain);

}  // namespace rz::ldap
