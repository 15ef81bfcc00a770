// Range completion and broken answers against the scripted LDAP server on loopback.
#include <gtest/gtest.h>

#include <functional>

#include "support/loopback_peers.h"
#include "ldap/ldap_client.h"
#include "ldap/ldap_operations.h"

namespace rz::ldap {
namespace {

class LdapOperationsFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new test::LoopbackPeers("peers.serve_fake_ldap"); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  static std::unique_ptr<LdapClient> Client() {
    auto client = std::make_unique<LdapClient>();
    client->Settings().targetHost = "127.0.0.1";
    client->Settings().targetPort = peers_->Field("ldap_port");
    EXPECT_TRUE(client->Connect(ConnectMode(lccNoDiscovery)));
    return client;
  }

  static inline test::LoopbackPeers* peers_ = nullptr;
};

TEST_F(LdapOperationsFake, CompletesMembersSentInRanges) {
  auto client = Client();
  LdapOperations& directory = client->Operations();
  directory.SearchRangeBegin();
  const auto member =
      directory.SearchObjectAttribute("cn=group4000,dc=fake", "", "member", LdapSearchScope::BaseObject);
  directory.SearchRangeEnd();
  ASSERT_TRUE(member);
  ASSERT_EQ(member->Count(), 4000);
  EXPECT_EQ(member->Values()[0], "CN=Member 00000,OU=People,DC=fake");
  EXPECT_EQ(member->Values()[3999], "CN=Member 03999,OU=People,DC=fake");
  EXPECT_EQ(directory.SearchResult().Item(0).Attributes().Count(), 2);  // cn and member, no ranged one left
  EXPECT_EQ(client->Seq(), 3);  // the first search and two follow-ups

  // Without the range brackets the values come as the server sent them.
  const auto first = directory.SearchObjectAttribute("cn=group4000,dc=fake", "", "member", LdapSearchScope::BaseObject);
  EXPECT_EQ(first->Count(), 0);
  EXPECT_EQ(directory.SearchResult().Item(0).Find("member;range=0-1499")->Count(), 1500);

  // A range answer without values ends the completion.
  directory.SearchRangeBegin();
  const auto stingy = directory.SearchObjectAttribute("cn=stingy,dc=fake", "", "member", LdapSearchScope::BaseObject);
  directory.SearchRangeEnd();
  EXPECT_EQ(stingy->Count(), 1500);
}

TEST_F(LdapOperationsFake, BrokenAnswersFailTheSearch) {
  struct Case {
    const char* base;
    const char* text;
  } cases[] = {
      {"cn=wrong-id,dc=fake", "Unexpected SEQ=2 expected=1"},
      {"cn=wrong-tag,dc=fake", "Unexpected answer 103 to a search"},
      {"cn=bad-entry,dc=fake", "Malformated search entry"},
      {"cn=wrong-byte,dc=fake", "Malformated response: missing ASN.1 SEQ"},
      {"cn=cut,dc=fake", "Malformated response: missing ASN.1 SEQ"},
  };
  for (const Case& c : cases) {
    auto client = Client();
    EXPECT_FALSE(client->Operations().Search(c.base, false, "", {})) << c.base;
    EXPECT_EQ(client->ResultCode(), -1) << c.base;
    EXPECT_EQ(client->ResultString(), c.text) << c.base;
    // What follows on the stream is no answer of the next request's: it goes with the connection.
    EXPECT_FALSE(client->Connected()) << c.base;
  }
}

TEST_F(LdapOperationsFake, ServersThatNeverStopAreCutOffAtTheOperationsBound) {
  struct Case {
    const char* base;
    std::function<void(LdapOperationLimits&)> limit;
    const char* text;
  } cases[] = {
      {"cn=endless-entries,dc=fake", [](LdapOperationLimits& limits) { limits.maxHeldBytes = 1 << 20; },
       "Search: the entries take more than 1048576 bytes"},
      {"cn=endless-entries,dc=fake",
       [](LdapOperationLimits& limits) { limits.maxDuration = std::chrono::milliseconds(500); },
       "Search: no complete answer after "},
      {"cn=endless-references,dc=fake", [](LdapOperationLimits&) {}, "Search: more than 1000 search references"},
  };
  for (const Case& c : cases) {
    auto client = Client();
    c.limit(client->Operations().Limits());
    EXPECT_FALSE(client->Operations().Search(c.base, false, "", {})) << c.base;
    EXPECT_EQ(client->ResultString().substr(0, std::string_view(c.text).size()), c.text);
    EXPECT_FALSE(client->Connected()) << c.base;  // the rest of the answer goes with the connection
    EXPECT_EQ(client->Operations().SearchResult().Count(), 0);
  }

  // Ranges that never reach the last one: the range rounds count against the requests.
  auto client = Client();
  LdapOperations& directory = client->Operations();
  directory.Limits().maxRequests = 30;
  LdapOperations::OperationScope operation(directory);
  directory.SearchRangeBegin();
  const auto member =
      directory.SearchObjectAttribute("cn=endless-range,dc=fake", "", "member", LdapSearchScope::BaseObject);
  directory.SearchRangeEnd();
  EXPECT_TRUE(directory.OperationFailed());
  EXPECT_EQ(client->ResultString(), "Search: the operation needed more than 30 requests");
  EXPECT_EQ(client->Seq(), 30);

  // Pages without entries, each with a new cookie, are followed: the requests bound them.
  auto paged = Client();
  paged->Operations().Limits().maxRequests = 30;
  int pages = 0;
  EXPECT_FALSE(paged->Operations().PagedSearch("ou=endless-empty-pages,dc=fake", false, "", {"cn"}, 10,
                                               [&pages](LdapResultList&) {
                                                 ++pages;
                                                 return true;
                                               }));
  EXPECT_EQ(paged->ResultString(), "Search: the operation needed more than 30 requests");
  EXPECT_EQ(pages, 30);
}

}  // namespace
}  // namespace rz::ldap
