// The cache client's login, which only C++ callers reach: the token file handed over by the
// service, a service that needs no login, and the second attempt after a refused token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "http/http_client.h"
#include "common/unique_fd.h"
#include "support/free_port.h"
#include "support/loopback_peers.h"
#include "server/memcache_client.h"

namespace rz::server {
namespace {

class MemcacheLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers = std::make_unique<test::LoopbackPeers>("peers.cache_service"); }
  static void TearDownTestSuite() { peers.reset(); }
  void SetUp() override {
    Control(R"({"token": null, "token_path": null, "refuse_once": false, "store": {}, "logins": 0})");
  }

  // Sets attributes of the double.
  static void Control(const std::string& json) {
    http::HttpTransfer transfer;
    transfer.method = "POST";
    transfer.url = "http://127.0.0.1:" + peers->Field("port") + "/_test/set";
    transfer.body = json;
    http::HttpResponse response;
    http::PerformHttp(transfer, response);
    ASSERT_EQ(response.status, 200);
  }
  static std::string State(const test::LoopbackPeers& service = *peers) {
    http::HttpTransfer transfer;
    transfer.url = "http://127.0.0.1:" + service.Field("port") + "/_test/state";
    http::HttpResponse response;
    http::PerformHttp(transfer, response);
    return response.content;
  }
  static size_t TokenFilesLeft() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(peers->Dir()))
      count += entry.path().filename().string().rfind("tok-", 0) == 0;
    return count;
  }
  PelkMemcacheClient NewClient() { return PelkMemcacheClient(peers->Field("port"), false, 5000, true); }

  static std::unique_ptr<test::LoopbackPeers> peers;
};

std::unique_ptr<test::LoopbackPeers> MemcacheLoginTest::peers;

TEST_F(MemcacheLoginTest, TokenFileIsDecryptedAndTakenAway) {
  Control(R"({"token": "tok-secret"})");
  PelkMemcacheClient client = NewClient();
  EXPECT_TRUE(client.SetValue("k", "v", -1));
  EXPECT_EQ(client.Token(), "tok-secret");
  EXPECT_EQ(client.GetValue("k", "d"), "v");
  EXPECT_EQ(TokenFilesLeft(), 0u);
  EXPECT_NE(State().find("\"logins\": 1"), std::string::npos);
}

TEST_F(MemcacheLoginTest, EmptyLoginReplyStopsLoggingIn) {
  PelkMemcacheClient client = NewClient();
  EXPECT_TRUE(client.SetValue("k", "v", 5));
  EXPECT_FALSE(client.LoginRequired());
  EXPECT_TRUE(client.Token().empty());
  EXPECT_TRUE(client.HasKey("k"));
  EXPECT_NE(State().find("\"logins\": 1"), std::string::npos);
}

TEST_F(MemcacheLoginTest, RefusedTokenIsForgottenAndTheSecondAttemptLogsInAgain) {
  Control(R"({"token": "tok-2", "refuse_once": true})");
  PelkMemcacheClient client = NewClient();
  EXPECT_TRUE(client.SetValue("k", "v", -1));
  EXPECT_EQ(client.Token(), "tok-2");
  EXPECT_NE(State().find("\"logins\": 2"), std::string::npos);
}

// A token is the service's that handed it out: moved to another port, which may be another
// program's, the client logs in there (or not) afresh and never sends the old one.
TEST_F(MemcacheLoginTest, ATokenDoesNotFollowTheClientToAnotherPort) {
  Control(R"({"token": "tok-port"})");
  PelkMemcacheClient client = NewClient();
  ASSERT_TRUE(client.SetValue("k", "v", -1));
  ASSERT_EQ(client.Token(), "tok-port");
  test::LoopbackPeers other("peers.cache_service");
  client.SetPort(other.Field("port"));
  EXPECT_TRUE(client.SetValue("k", "v", -1));
  EXPECT_TRUE(client.Token().empty());
  EXPECT_EQ(State(other).find("tok-port"), std::string::npos) << State(other);
  EXPECT_NE(State(other).find("\"logins\": 1"), std::string::npos);
}

TEST_F(MemcacheLoginTest, MissingOrUntrustedTokenFilesAreRefusedAndLeftAlone) {
  std::string missing = peers->Dir() + "/missing";
  Control(R"({"token": "tok-3", "token_path": ")" + missing + R"("})");
  PelkMemcacheClient client = NewClient();
  EXPECT_FALSE(client.SetValue("k", "v", -1));
  EXPECT_EQ(client.LastError(), "Token file " + missing + " does not exist");

  std::string target = peers->Dir() + "/precious", link = peers->Dir() + "/link";
  { std::FILE* file = std::fopen(target.c_str(), "w"); std::fputs("0123456789abcdef0123456789abcdef", file); std::fclose(file); }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Control(R"({"token_path": ")" + link + R"("})");
  EXPECT_FALSE(client.HasKey("k"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(MemcacheLoginTest, UnreachableServiceIsAResultNotAnException) {
  PelkMemcacheClient client("1", false, 2000, true);
  EXPECT_FALSE(client.DeleteKey("k"));
  EXPECT_EQ(client.GetValue("k", "d"), "d");
  EXPECT_FALSE(client.LastError().empty());
}

// The login's one-time secret travels in the URL's query: a login that gets no reply names the
// URL in LastError and the log with the secret masked.
TEST_F(MemcacheLoginTest, ATimedOutLoginShowsItsUrlWithoutTheSecret) {
  const UniqueFd listener = test::BindAnyPort(SOCK_STREAM);  // connections wait in its backlog, unanswered
  PelkMemcacheClient client(std::to_string(test::BoundPort(listener.Get())), false, 300, true);
  EXPECT_FALSE(client.SetValue("k", "v", -1));
  const std::string& error = client.LastError();
  EXPECT_NE(error.find("No reply within 300 ms"), std::string::npos) << error;
  size_t secret = error.find("&secret=");
  ASSERT_NE(secret, std::string::npos) << error;
  EXPECT_EQ(error.substr(secret, 12), "&secret=***:") << error;
}

}  // namespace
}  // namespace rz::server
