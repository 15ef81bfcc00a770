// Kerberos principals (user name and realm) as domain user names ("DOMAIN\user").
#pragma once

#include <string>
#include <string_view>

namespace rz::kerberos {

// Process-wide: whether the domain part is the whole realm (CORP.AD.LAN) rather than its
// next-to-last label (AD). Set once by the LDAP module's start-up; off by default.
void SetKeepWholeRealmAsDomain(bool keep);
bool KeepWholeRealmAsDomain();

// "domain\user" for an authenticated principal, the domain part chosen by the switch above; a
// realm of one label is its own domain part.
std::string PrincipalToDomainUser(std::string_view user, std::string_view realm);

}  // namespace rz::kerberos
