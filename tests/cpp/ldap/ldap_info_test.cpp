// The "ldap:" names of a controller's NetLogon answer: every name with its value, and names
// without a value left out.
#include "ldap/discovery/ldap_info.h"

#include <gtest/gtest.h>

namespace rz::ldap {
namespace {

TEST(LdapInfo, NamesOfAControllerAnswer) {
  CldapDomainInfo info;
  info.domain = "corp.lan";
  info.forest = "corp.lan";
  info.hostName = "dc1.corp.lan";
  info.netbiosDomain = "CORP";
  info.netbiosHostName = "DC1";
  info.ip = "10.0.0.1";
  info.serverSite = "Default-First-Site-Name";
  info.logonType = CldapDomainLogonType::Anonymous;
  info.flags = (1u << static_cast<unsigned>(CldapDomainFlag::PDC)) | (1u << static_cast<unsigned>(CldapDomainFlag::GC));
  for (uint8_t i = 0; i < 16; ++i) info.guid[i] = i;
  const LdapInfoNames expected = {
      {"ldap:server", "dc1.corp.lan:389"},
      {"ldap:dn", "corp.lan"},
      {"ldap:spn", "LDAP/dc1.corp.lan@CORP.LAN"},
      {"ldap:domain", "corp.lan"},
      {"ldap:flags", "PDC,GC"},
      {"ldap:forest", "corp.lan"},
      {"ldap:guid", "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
      {"ldap:host", "dc1.corp.lan"},
      {"ldap:ip", "10.0.0.1"},
      {"ldap:logon", "anonymous"},
      {"ldap:netbiosdomain", "CORP"},
      {"ldap:netbioshost", "DC1"},
      {"ldap:serversite", "Default-First-Site-Name"},  // no user, unnamed field or client site
  };
  EXPECT_EQ(LdapInfoNamesOf("dc1.corp.lan:389", "corp.lan", info), expected);
}

}  // namespace
}  // namespace rz::ldap
