// The membership checker against the small scripted directory of fake_ad: primary groups,
// nested membership, the answer cache and the reconnection throttle.
#include "ldap/ad/membership_checker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "common/unique_fd.h"
#include "support/free_port.h"
#include "support/loopback_peers.h"

namespace rz::ldap {
namespace {

// A checker whose clock the test sets.
class ClockedChecker : public LdapCheckMember {
 public:
  int64_t now = 1'000'000'000;

 protected:
  int64_t NowMs() const override { return now; }
};

class MembershipChecker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new test::LoopbackPeers("peers.serve_fake_ldap"); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  static void Bind(LdapCheckMember& checker, const std::string& port) {
    checker.Settings().targetHost = "127.0.0.1";
    checker.Settings().targetPort = port;
    checker.userBaseDN = checker.groupBaseDN = "DC=ad,DC=fake";
    ASSERT_TRUE(checker.Bind()) << checker.ResultString();
  }

  static inline test::LoopbackPeers* peers_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(MembershipChecker, PrimaryGroupAndNestedMembership) {
  ClockedChecker checker;
  Bind(checker, peers_->Field("ldap_port"));
  const int32_t bound = checker.Seq();
  EXPECT_FALSE(checker.Authorize("alice"));  // no allowed group: nothing asked
  EXPECT_EQ(checker.Seq(), bound);

  checker.AllowGroups({"Domain Users", "g1"}, {});
  EXPECT_EQ(checker.AllowedPrimaryGroupIDs(), (std::vector<int32_t>{513, 1101}));
  int32_t seq = checker.Seq();
  EXPECT_TRUE(checker.Authorize("alice"));  // by the primary group alone: the user lookup only
  EXPECT_EQ(checker.Seq(), seq + 1);
  Names groups;
  EXPECT_TRUE(checker.Authorize("alice", &groups));  // cached, but without names: asked again
  EXPECT_EQ(groups, Names{"Domain Users"});
  EXPECT_TRUE(checker.Authorize("u1", &groups));  // u1 is in g2, which is in g1
  EXPECT_EQ(groups, (Names{"g1", "Domain Users"}));
  EXPECT_FALSE(checker.Authorize("carol"));
  EXPECT_FALSE(checker.Authorize("nobody"));
  seq = checker.Seq();
  EXPECT_FALSE(checker.Authorize("CAROL"));  // the cache compares names without regard to case
  EXPECT_TRUE(checker.Authorize("Alice"));
  EXPECT_FALSE(checker.Authorize("u*"));
  EXPECT_FALSE(checker.Authorize("u\\1"));
  EXPECT_EQ(checker.Seq(), seq);

  // Answers from the cache need no connection at all, the refused ones included.
  checker.CloseSocket();
  EXPECT_TRUE(checker.Authorize("u1", &groups));
  EXPECT_EQ(groups, (Names{"g1", "Domain Users"}));
  EXPECT_FALSE(checker.Authorize("carol"));
  EXPECT_FALSE(checker.Connected());

  // Past the cache's lifetime the directory is asked again, over a new connection.
  checker.now += 301'000;
  EXPECT_TRUE(checker.Authorize("u1"));
  EXPECT_TRUE(checker.Connected());

  // Without nesting u1 is a member of no allowed group, and its primary group is not allowed.
  checker.groupNested = false;
  checker.cacheTimeout = 0;
  checker.AllowGroups({"g1"}, {});
  EXPECT_FALSE(checker.Authorize("u1"));
  checker.AllowGroups({"g2"}, {});
  EXPECT_TRUE(checker.Authorize("u1", &groups));
  EXPECT_EQ(groups, Names{"g2"});
}

TEST_F(MembershipChecker, TheSameGroupsKeepTheCacheAndOthersClearIt) {
  ClockedChecker checker;
  Bind(checker, peers_->Field("ldap_port"));
  checker.AllowGroups({"Domain Users"}, {"CN=g2,CN=Users,DC=ad,DC=fake"});
  EXPECT_EQ(checker.AllowedPrimaryGroupIDs(), (std::vector<int32_t>{513, 1102}));
  EXPECT_TRUE(checker.Authorize("u1"));

  int32_t seq = checker.Seq();
  checker.AllowGroups({"domain USERS"}, {"CN=g2,CN=Users,DC=ad,DC=fake"});
  EXPECT_EQ(checker.Seq(), seq);
  EXPECT_TRUE(checker.Authorize("u1"));
  EXPECT_EQ(checker.Seq(), seq);  // still cached

  checker.AllowGroups({"Domain Users", "other"}, {"CN=g2,CN=Users,DC=ad,DC=fake"});
  EXPECT_EQ(checker.AllowedGroupsAN(), (Names{"Domain Users", "other"}));
  seq = checker.Seq();
  Names groups;
  EXPECT_TRUE(checker.Authorize("carol", &groups));  // her primary group, now allowed
  EXPECT_EQ(groups, Names{"other"});
  EXPECT_TRUE(checker.Authorize("u1"));
  EXPECT_GT(checker.Seq(), seq + 2);  // the cache was cleared: u1 was asked for again

  // A group that does not exist still counts by name; only its identifier is missing.
  checker.AllowGroupAN({"missing"});
  EXPECT_EQ(checker.AllowedGroupsAN(), (Names{"Domain Users", "other", "missing"}));
  EXPECT_EQ(checker.AllowedPrimaryGroupIDs(), (std::vector<int32_t>{513, 1103, 1102}));
}

TEST_F(MembershipChecker, APrimaryGroupGivenByDNIsReportedAndCachedByItsName) {
  ClockedChecker checker;
  Bind(checker, peers_->Field("ldap_port"));
  checker.AllowGroups({}, {"CN=Domain Users,CN=Users,DC=ad,DC=fake", "CN=g2,CN=Users,DC=ad,DC=fake"});
  EXPECT_EQ(checker.AllowedPrimaryGroupIDs(), (std::vector<int32_t>{513, 1102}));
  Names groups;
  EXPECT_TRUE(checker.Authorize("alice", &groups));  // by her primary group alone
  EXPECT_EQ(groups, Names{"Domain Users"});
  EXPECT_TRUE(checker.Authorize("u1", &groups));
  EXPECT_EQ(groups, (Names{"g2", "Domain Users"}));
  const int32_t seq = checker.Seq();
  EXPECT_TRUE(checker.Authorize("alice", &groups));  // the names come from the cache
  EXPECT_EQ(groups, Names{"Domain Users"});
  EXPECT_EQ(checker.Seq(), seq);
}

TEST_F(MembershipChecker, AFailingServerIsTriedOncePerSlot) {
  // A server that takes each connection and closes it at once, counting them.
  const UniqueFd listener = rz::test::BindAnyPort(SOCK_STREAM);
  std::atomic<int> accepted = 0;
  std::thread closer([&] {
    for (;;) {
      const int fd = accept(listener.Get(), nullptr, nullptr);
      if (fd < 0) return;
      ++accepted;
      close(fd);
    }
  });

  ClockedChecker checker;
  Bind(checker, peers_->Field("ldap_port"));
  checker.AllowGroups({"Domain Users"}, {});
  checker.cacheTimeout = 0;
  checker.Settings().targetPort = std::to_string(rz::test::BoundPort(listener.Get()));
  checker.CloseSocket();

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(checker.Authorize("alice"));
  EXPECT_EQ(accepted, 1);
  checker.now += 4096;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(checker.Authorize("alice"));
  EXPECT_EQ(accepted, 2);

  // The server is back: the next slot reconnects and answers.
  checker.Settings().targetPort = peers_->Field("ldap_port");
  checker.now += 4096;
  EXPECT_TRUE(checker.Authorize("alice"));

  shutdown(listener.Get(), SHUT_RDWR);
  closer.join();
}

}  // namespace
}  // namespace rz::ldap
