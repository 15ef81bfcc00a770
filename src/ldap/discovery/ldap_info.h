// The "ldap:" names of system information: what the NetLogon answer of the default domain
// controller says of it and of its domain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ldap/discovery/cldap_netlogon.h"

namespace rz::ldap {

using LdapInfoNames = std::vector<std::pair<std::string, std::string>>;

// The names of `controller` ("host" or "host:port") of `domainName`, as `info` describes it; a
// name whose value is empty is left out.
LdapInfoNames LdapInfoNamesOf(std::string_view controller, std::string_view domainName, const CldapDomainInfo& info);

// Looks the default domain controller up (pings of 500 ms) and appends its names to `target`;
// appends nothing when none is found. Asks the network: call it when the names are wanted, not
// at start-up.
void LdapInfoCallback(LdapInfoNames& target);

}  // namespace rz::ldap
