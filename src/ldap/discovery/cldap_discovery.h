// Finding a domain controller without configuration: NetLogon pings, the site's controllers, a
// parallel ping that orders controllers by their answers, and the picks built on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ldap/discovery/cldap_netlogon.h"

namespace rz::ldap {

// One NetLogon ping of `server` ("host" or "host:port"; `port` when given wins, "389" when
// neither). True when a valid answer was decoded into `info`; network failures give false.
// ELdap "Invalid input name: %" for an empty domain name or one holding "*" or "\".
bool CldapGetDomainInfo(CldapDomainInfo& info, int timeoutMs, std::string_view domainName, std::string_view server,
                        std::string_view port = "389");

// The controllers of the client's site, as the first of `servers` that answers with a client
// site names them in DNS; else `servers` itself.
std::vector<std::string> CldapSiteLdapControllers(const std::vector<std::string>& servers, std::string_view domainName,
                                                  std::string_view nameServer, int timeoutMs);

// One controller ("host:port") picked at random among the site's controllers; with `info`, only
// one that answers a ping, whose answer fills it. Empty when none.
std::string CldapGetBestLdapController(const std::vector<std::string>& servers, std::string_view domainName,
                                       std::string_view nameServer, int timeoutMs, CldapDomainInfo* info = nullptr);
// As CldapGetBestLdapController, over the domain's controllers found in DNS.
std::string CldapGetLdapController(std::string_view domainName, std::string_view nameServer, int timeoutMs,
                                   CldapDomainInfo* info = nullptr);
// A controller of this machine's own domain; `domainName` receives that domain when one is found.
std::string CldapMyLdapController(std::string_view nameServer, std::string& domainName, int timeoutMs,
                                  CldapDomainInfo* info = nullptr);

// The controller of the process-wide default domain, else of the machine's own domain. When one
// is found, `domainName` receives its domain and `spn` "LDAP/<host>@<DOMAIN>".
bool CldapGetDefaultLdapController(std::string& controller, std::string& domainName, std::string& spn,
                                   CldapDomainInfo* info, int timeoutMs);

// Reorders `hosts`: those answering a parallel ping within `timeoutMs`, in the order of their
// answers, then those still silent, then those that could not be pinged. The wait ends early
// once more than `maxCount` have answered.
void CldapSortHosts(std::vector<std::string>& hosts, int timeoutMs, size_t maxCount);

// The controllers of this machine's own domain, sorted by CldapSortHosts when `delayMs` is above 0.
std::vector<std::string> DnsLdapControllersSorted(int delayMs, size_t maxCount, std::string_view nameServer,
                                                  std::string& domainName);

}  // namespace rz::ldap
