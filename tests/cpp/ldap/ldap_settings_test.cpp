// The client settings: the target URI both ways and the published properties by name.
#include "ldap/ldap_settings.h"

#include <gtest/gtest.h>

#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

TEST(LdapClientSettings, TargetUri) {
  const struct {
    std::string uri, host, port, domain;
    bool tls;
    std::string readBack;
  } cases[] = {
      {"ldaps://dc1", "dc1", "636", "", true, "ldaps://dc1"},
      {"ldap://dc1:3268/dom", "dc1", "3268", "dom", false, "ldap://dc1:3268/dom"},
      {"LDAPS://dc1:636", "dc1", "636", "", true, "ldaps://dc1"},
      {"dc1:636", "dc1", "636", "", true, "ldaps://dc1"},
      {"dc1", "dc1", "389", "", false, "ldap://dc1"},
      {"ldap://[::1]:1389", "::1", "1389", "", false, "ldap://[::1]:1389"},
      {"http://dc1", "", "389", "", false, ""},
      {"ldapx://dc1", "", "389", "", false, ""},
      {"ldap://dc1:99999", "", "389", "", false, ""},
      {"ldap://:389", "", "389", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    LdapClientSettings settings;
    // kerberosDn is set first, so each case also shows SetTargetUri replacing it with the URI path
    // or with nothing.
    settings.kerberosDn = "stale";
    settings.SetTargetUri(c.uri);
    EXPECT_EQ(settings.targetHost, c.host);
    EXPECT_EQ(settings.targetPort, c.port);
    EXPECT_EQ(settings.kerberosDn, c.domain);
    EXPECT_EQ(settings.tls, c.tls);
    EXPECT_EQ(settings.TargetUri(), c.readBack);
  }
}

TEST(LdapClientSettings, PropertiesByName) {
  LdapClientSettings settings;
  // The lookup accepts snake_case in any case and returns the published CamelCase name.
  EXPECT_EQ(FindLdapSettingProperty("target_host").name, "TargetHost");
  EXPECT_EQ(FindLdapSettingProperty("USERNAME").name, "UserName");
  EXPECT_EQ(FindLdapSettingProperty("kerberos_dn").name, "KerberosDN");
  // Setters convert text and integers to the field's own type.
  FindLdapSettingProperty("timeout").set(settings, Variant::Text("700"));
  FindLdapSettingProperty("tls").set(settings, Variant::Int32(1));
  FindLdapSettingProperty("password").set(settings, Variant::Text("pw"));
  EXPECT_EQ(settings.timeout, 700);
  EXPECT_TRUE(settings.tls);
  EXPECT_EQ(settings.password.str(), "pw");
  // Text that is not a number, or a port out of range, throws.
  EXPECT_THROW(FindLdapSettingProperty("timeout").set(settings, Variant::Text("soon")), ELdap);
  EXPECT_THROW(FindLdapSettingProperty("target_port").set(settings, Variant::Int32(70000)), ELdap);
  try {
    FindLdapSettingProperty("no_such");
    ADD_FAILURE();
  } catch (const ELdap& failure) {
    // The message names the key both as given and in its CamelCase form.
    EXPECT_STREQ(failure.what(), "object has no attribute no_such nor NoSuch");
  }
  LdapClientSettings copy;
  // CopyFrom carries over the password and the timeout.
  copy.CopyFrom(settings);
  EXPECT_EQ(copy.password.str(), "pw");
  EXPECT_EQ(copy.timeout, 700);
}

}  // namespace
}  // namespace rz::ldap
