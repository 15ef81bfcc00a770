// The "ldap:" names of system information, from the default domain controller's NetLogon answer.
#include "ldap/discovery/ldap_info.h"

#include "common/text/ascii.h"
#include "common/windows_ids.h"
#include "ldap/discovery/cldap_discovery.h"

namespace rz::ldap {

// Each table entry pairs a fixed name with its value, so the returned list keeps this table's
// order minus the entries dropped for being empty.
LdapInfoNames LdapInfoNamesOf(std::string_view controller, std::string_view domainName, const CldapDomainInfo& info) {
  // Cuts at the first colon: "dc1.corp.local:389" gives "dc1.corp.local", and a controller with no
  // colon is taken whole, since find yields npos.
  const std::string_view host = controller.substr(0, controller.find(':'));
  const std::pair<const char*, std::string> all[] = {
      {"ldap:server", std::string(controller)},
      {"ldap:dn", std::string(domainName)},
      {"ldap:spn", "LDAP/" + std::string(host) + "@" + UpperAscii(domainName)},
      {"ldap:domain", info.domain},
      {"ldap:flags", CldapFlagsToText(info.flags)},
      {"ldap:forest", info.forest},
      {"ldap:guid", GuidToText(info.guid, GuidStyle::UpperBraced)},
      {"ldap:host", info.hostName},
      {"ldap:ip", info.ip},
      {"ldap:logon", LowerAscii(CldapLogonTypeToText(info.logonType))},
      {"ldap:netbiosdomain", info.netbiosDomain},
      {"ldap:netbioshost", info.netbiosHostName},
      {"ldap:unk", info.unk},
      {"ldap:user", info.user},
      {"ldap:clientsite", info.clientSite},
      {"ldap:serversite", info.serverSite},
  };
  LdapInfoNames names;
  for (const auto& [name, value] : all)
    if (!value.empty()) names.emplace_back(name, value);
  return names;
}

void LdapInfoCallback(LdapInfoNames& target) {
  std::string controller, domainName, spn;
  CldapDomainInfo info;
  // A failed lookup or an empty controller appends nothing, so `target` keeps only what it held
  // before.
  if (!CldapGetDefaultLdapController(controller, domainName, spn, &info, 500) || controller.empty()) return;
  // The names go after whatever `target` already holds.
  for (auto& name : LdapInfoNamesOf(controller, domainName, info)) target.push_back(std::move(name));
}

}  // namespace rz::ldap
