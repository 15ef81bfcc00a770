// Kerberos principals as domain user names, with and without the whole-realm switch the LDAP
// module turns on.
#include "kerberos/principal_names.h"

#include <gtest/gtest.h>

namespace rz::ldap {
namespace {

TEST(PrincipalNames, DomainPartFollowsTheSwitch) {
  const bool saved = kerberos::KeepWholeRealmAsDomain();
  kerberos::SetKeepWholeRealmAsDomain(false);
  EXPECT_EQ(kerberos::PrincipalToDomainUser("bob", "CORP.AD.LAN"), "AD\\bob");
  EXPECT_EQ(kerberos::PrincipalToDomainUser("bob", "AD.LAN"), "AD\\bob");
  EXPECT_EQ(kerberos::PrincipalToDomainUser("bob", "CORP"), "CORP\\bob");
  EXPECT_EQ(kerberos::PrincipalToDomainUser("bob", ".LAN"), "\\bob");
  kerberos::SetKeepWholeRealmAsDomain(true);
  EXPECT_EQ(kerberos::PrincipalToDomainUser("bob", "CORP.AD.LAN"), "CORP.AD.LAN\\bob");
  kerberos::SetKeepWholeRealmAsDomain(saved);
}

}  // namespace
}  // namespace rz::ldap
