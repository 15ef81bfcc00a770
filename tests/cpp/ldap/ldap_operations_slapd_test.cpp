// Searches and changes against slapd on loopback, loaded with 3,000 users and a group of 1,500
// members: paging through everything, the root DSE, and each kind of change.
#include <gtest/gtest.h>

#include <set>

#include "support/loopback_peers.h"
#include "ldap/ldap_client.h"
#include "ldap/ldap_error.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

class LdapOperationsSlapd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new test::LoopbackPeers("peers.serve_slapd_directory"); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  static std::unique_ptr<LdapClient> Admin(bool tls = true) {
    auto client = std::make_unique<LdapClient>();
    LdapClientSettings& settings = client->Settings();
    settings.targetHost = "127.0.0.1";
    settings.targetPort = peers_->Field(tls ? "ldaps_port" : "ldap_port");
    settings.tls = tls;
    if (tls) {
      settings.userName = peers_->Field("admin_dn");
      settings.password = SecretText(peers_->Field("admin_password"));
    }
    client->TlsContext().caCertificatesFile = peers_->Field("root");
    EXPECT_TRUE(client->Bind()) << client->ResultString();
    return client;
  }

  static std::string Base() { return peers_->Field("base_dn"); }

  static inline test::LoopbackPeers* peers_ = nullptr;
};

// Three rounds of 1,000 cover the 3,000 entries under ou=many. The loop runs until the server
// returns an empty cookie, and the set shows that no entry arrived twice across pages.
TEST_F(LdapOperationsSlapd, PagesThroughEveryEntryAndReadsTheRootDse) {
  auto client = Admin();
  LdapOperations& directory = client->Operations();
  EXPECT_EQ(directory.DefaultDN(), Base());  // the single naming context
  EXPECT_EQ(directory.RootDN(), Base());
  EXPECT_EQ(directory.DefaultDN("o=given"), "o=given");
  EXPECT_EQ(directory.DomainSid(), "");  // no Active Directory domain here

  directory.SearchBegin(1000);
  std::set<std::string> names;
  int pages = 0;
  do {
    ASSERT_TRUE(directory.SearchAttrs({"uid", "mail"}, "(objectClass=inetOrgPerson)", "ou=many," + Base()))
        << client->ResultString();
    ++pages;
    LdapResultList& result = directory.SearchResult();
    for (int i = 0; i < result.Count(); ++i) {
      names.insert(result.Item(i).ObjectName());
      EXPECT_EQ(result.Item(i).Attributes().Count(), 2);
    }
    EXPECT_GT(result.received, result.sent);
  } while (!client->SearchOptions().cookie.empty());
  // SearchEnd undoes the SearchBegin above, so the searches that follow are unpaged.
  directory.SearchEnd();
  EXPECT_EQ(names.size(), 3000u);
  EXPECT_EQ(pages, 3);

  // A size limit of ours: the entries up to it, and the server says why it stopped.
  client->SearchOptions().sizeLimit = 10;
  // Search reports failure, yet the list keeps the ten entries sent before sizeLimitExceeded. The
  // limit is set back to 0 afterwards so that later searches are not cut.
  EXPECT_FALSE(directory.Search("ou=many," + Base(), false, "(uid=*)", {"uid"}));
  EXPECT_EQ(client->ResultCode(), 4);  // sizeLimitExceeded, with the entries up to it
  EXPECT_EQ(directory.SearchResult().Count(), 10);
  client->SearchOptions().sizeLimit = 0;

  // Every value of a 1,500-value attribute, and the document of a whole paged search.
  const auto member = directory.SearchObjectAttribute("cn=big,ou=groups," + Base(), "", "member",
                                                      LdapSearchScope::BaseObject);
  ASSERT_TRUE(member);
  // This comes out whole without SearchRangeBegin only because slapd sends all 1,500 values in one
  // unranged attribute.
  EXPECT_EQ(member->Count(), 1500);
  JsonDoc doc;
  // A maximum count of 0 with page size 1000 gathers all 3,000 entries. Afterwards the page size
  // is back to 0, so the call undoes its own paging.
  ASSERT_TRUE(directory.SearchAllDocRaw(doc, "ou=many," + Base(), "(uid=*)", {"uid"},
                                        OptionBit(roObjectNameAtRoot) | OptionBit(roAllValuesAsArray), "*", 0, 1000));
  EXPECT_EQ(doc.Count(), 3000u);
  EXPECT_EQ(client->SearchOptions().pageSize, 0);
}

TEST_F(LdapOperationsSlapd, AddsChangesRenamesComparesAndDeletesTrees) {
  auto client = Admin();
  LdapOperations& directory = client->Operations();
  const std::string tree = "ou=scratch," + Base();
  LdapAttributeList ou;
  ou.AddValue("objectClass", "organizationalUnit");
  ou.AddValue("ou", "scratch");
  ASSERT_TRUE(directory.Add(tree, &ou)) << client->ResultString();
  // Adding the same DN twice fails, and the server's code is left in ResultCode.
  EXPECT_FALSE(directory.Add(tree, &ou));
  EXPECT_EQ(client->ResultCode(), 68);  // entryAlreadyExists
  for (const char* name : {"a", "b"}) {
    LdapAttributeList person;
    person.AddValue("objectClass", "inetOrgPerson");
    person.AddValue("cn", name);
    person.AddValue("sn", "Scratch");
    ASSERT_TRUE(directory.Add(std::string("cn=") + name + "," + tree, &person)) << client->ResultString();
  }

  EXPECT_TRUE(directory.Compare("cn=a," + tree, "sn", "Scratch"));
  EXPECT_FALSE(directory.Compare("cn=a," + tree, "sn", "Other"));
  // A false comparison makes Compare return false, with compareFalse (5) as the result code.
  EXPECT_EQ(client->ResultCode(), 5);

  LdapAttribute surname("sn", atUndefined);
  surname.Add("Changed");
  EXPECT_TRUE(directory.ModifyOne("cn=a," + tree, lmoReplace, surname));
  EXPECT_TRUE(directory.Compare("cn=a," + tree, "sn", "Changed"));
  EXPECT_FALSE(directory.Modify("cn=a," + tree, {}));

  // The entry is renamed in place to cn=c, then moved under ou=people keeping the old RDN value,
  // then moved back as cn=a. The tree again holds cn=a and cn=b before the deletes.
  EXPECT_TRUE(directory.ModifyDN("cn=a," + tree, "cn=c", "", true));
  EXPECT_TRUE(directory.ModifyDN("cn=c," + tree, "cn=c", "ou=people," + Base(), false));
  EXPECT_TRUE(directory.Compare("cn=c,ou=people," + Base(), "cn", "c"));
  EXPECT_TRUE(directory.ModifyDN("cn=c,ou=people," + Base(), "cn=a", tree, true));

  // The tree still has two children, so a plain delete fails. The recursive one removes them, and
  // the base search that follows gets noSuchObject (32).
  EXPECT_FALSE(directory.Delete(tree, false));
  EXPECT_EQ(client->ResultCode(), 66);  // notAllowedOnNonLeaf
  EXPECT_TRUE(directory.Delete(tree, true)) << client->ResultString();
  EXPECT_FALSE(directory.SearchObject(tree, "", {}, LdapSearchScope::BaseObject));
  EXPECT_EQ(client->ResultCode(), 32);

  std::string name, value;
  EXPECT_TRUE(directory.Extended("1.3.6.1.4.1.4203.1.11.3", "", &name, &value));  // Who am I?
  EXPECT_EQ(value, "dn:" + peers_->Field("admin_dn"));
}

TEST_F(LdapOperationsSlapd, PasswordChangesNeedAnEncryptedConnection) {
  auto plain = Admin(false);
  // Both kinds of password change throw ELdap on the plain connection.
  EXPECT_THROW(plain->Operations().ExtModifyUserPassword(peers_->Field("user_dn"), "", "x"), ELdap);
  EXPECT_THROW(plain->Operations().ModifyUnicodePassword(peers_->Field("user_dn"), "a", "b"), ELdap);

  auto client = Admin();
  const std::string user = "uid=bob,ou=people," + Base();
  // An empty new password asks the server to make one, which the call returns. An empty return
  // means failure, with the reason in ResultString.
  const SecretText generated = client->Operations().ExtModifyUserPassword(user, "", "");
  ASSERT_FALSE(generated.empty()) << client->ResultString();
  // The server made the password: bob binds with it.
  auto bob = std::make_unique<LdapClient>();
  bob->Settings().targetHost = "127.0.0.1";
  bob->Settings().targetPort = peers_->Field("ldaps_port");
  bob->Settings().tls = true;
  bob->Settings().userName = user;
  bob->Settings().password = SecretText(generated.str());
  bob->TlsContext().caCertificatesFile = peers_->Field("root");
  EXPECT_TRUE(bob->Bind()) << bob->ResultString();
  // When a new password is given, the call returns that one.
  EXPECT_EQ(client->Operations().ExtModifyUserPassword(user, "", "chosen").str(), "chosen");
}

}  // namespace
}  // namespace rz::ldap
