// Kerberos principals as domain user names, with and without the whole-realm switch the LDAP
// module turns on.
#include "kerberos/principal_names.h"

#include <gtest/gtest.h>

namespace rz::kerberos {
namespace {

TEST(PrincipalNames, DomainPartFollowsTheSwitch) {
  const bool saved = KeepWholeRealmAsDomain();
  SetKeepWholeRealmAsDomain(false);
  EXPECT_EQ(PrincipalToDomainUser("bob", "CORP.AD.LAN"), "AD\\bob");
  EXPECT_EQ(PrincipalToDomainUser("bob", "AD.LAN"), "AD\\bob");
  EXPECT_EQ(PrincipalToDomainUser("bob", "CORP"), "CORP\\bob");
  EXPECT_EQ(PrincipalToDomainUser("bob", ".LAN"), "\\bob");
  SetKeepWholeRealmAsDomain(true);
  EXPECT_EQ(PrincipalToDomainUser("bob", "CORP.AD.LAN"), "CORP.AD.LAN\\bob");
  SetKeepWholeRealmAsDomain(saved);
}

}  // namespace
}  // namespace rz::kerberos
