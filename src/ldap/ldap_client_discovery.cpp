// Where a client without a target host connects: the domain's default controller found over
// CLDAP, else the controllers of the machine's own DNS domain, quickest first when asked.
#include "ldap/discovery/cldap_discovery.h"
#include "ldap/discovery/dns_srv.h"
#include "ldap/ldap_client.h"

namespace rz::ldap {
namespace {

// Enough controllers to try; the ping stops waiting once this many have answered.
constexpr size_t kClosestControllers = 8;

}  // namespace

std::vector<std::string> LdapClient::DiscoverCandidates(LdapConnectModes modes, int delayMs) {
  if (DefaultDnsDomain().empty()) SetDefaultDnsDomain(settings_.kerberosDn);
  if (modes & ConnectMode(lccCldap)) {
    std::string controller, domain, spn;
    if (CldapGetDefaultLdapController(controller, domain, spn, nullptr, delayMs)) {
      settings_.kerberosDn = domain;
      settings_.kerberosSpn = spn;
      return {controller};
    }
  }
  std::string domain = settings_.kerberosDn;
  std::vector<std::string> controllers = DnsLdapControllersSorted(
      (modes & ConnectMode(lccClosest)) ? delayMs : 0, kClosestControllers, {}, domain);
  if (!controllers.empty()) settings_.kerberosDn = domain;
  return controllers;
}

}  // namespace rz::ldap
