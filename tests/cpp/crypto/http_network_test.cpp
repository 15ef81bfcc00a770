// Requests and downloads against the loopback peers: client certificates with key passwords,
// the authorize loop, cookies, headers, proxies and the HEAD probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "crypto/gssapi_library.h"
#include "crypto/http_requests.h"
#include "crypto/pelk_wget.h"
#include "loopback_peers.h"

namespace rz {
namespace {

// The environment's language is read once per process: set it before any request.
const bool kFrenchEnvironment = [] {
  setenv("LANG", "fr_FR.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  return true;
}();

class HttpNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new test::LoopbackPeers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    dir_ = peers_->Dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { DefaultOnBadPrivateKeyPassword().Set(nullptr); }

  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  PelkWgetOptions ClientCertificateOptions(const std::string& password, int* asked) {
    PelkWgetOptions options;
    options.serverCABundle = peers_->Field("root");
    options.clientCertificatePath = peers_->Field("client_cert");
    options.clientPrivateKeyPath = peers_->Field("client_key");
    options.onGetPrivateKeyPassword = [password, asked](const std::string& certificate) {
      EXPECT_EQ(certificate, peers_->Field("client_cert"));
      ++*asked;
      return password;
    };
    return options;
  }

  static test::LoopbackPeers* peers_;
  std::string dir_;
};

test::LoopbackPeers* HttpNetwork::peers_ = nullptr;

TEST_F(HttpNetwork, ClientCertificateKeyPasswordComesFromTheHandler) {
  int asked = 0;
  std::string target = dir_ + "/hello.txt";
  ASSERT_TRUE(PelkWget(peers_->Url("client_port", "hello.txt"), target, ClientCertificateOptions("secret", &asked)));
  EXPECT_EQ(Read(target), "hello from nginx\n");
  EXPECT_GE(asked, 1);
}

TEST_F(HttpNetwork, WrongKeyPasswordFiresTheBadPasswordHandler) {
  std::string told;
  DefaultOnBadPrivateKeyPassword().Set([&told](const std::string& certificate) { told = certificate; });
  int asked = 0;
  std::string target = dir_ + "/hello.txt";
  try {
    PelkWget(peers_->Url("client_port", "hello.txt"), target, ClientCertificateOptions("wrong", &asked));
    FAIL() << "downloaded with a wrong key password";
  } catch (const EPelkException& error) {
    EXPECT_NE(std::string(error.what()).find("EVP_DecryptFinal_ex:bad decrypt"), std::string::npos) << error.what();
  }
  EXPECT_EQ(told, peers_->Field("client_cert"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(HttpNetwork, ServerRequiringACertificateRefusesRequestsWithoutOne) {
  PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.clientCertificatePath = peers_->Field("client_cert");  // without its key: no certificate sent
  std::string target = dir_ + "/x";
  EXPECT_THROW(PelkWget(peers_->Url("client_port", "hello.txt"), target, options), EPelkException);
}

TEST_F(HttpNetwork, CookiesHeadersAndMethods) {
  auto session = std::make_shared<PelkServerSession>();
  HttpRequestOptions options;
  HttpResponse response;
  ASSERT_TRUE(kFrenchEnvironment);
  SendHttpRequest(response, peers_->Url("handler_port", "setcookie", "http"), "GET", session, options);
  EXPECT_EQ(response.status, 200);
  SendHttpRequest(response, peers_->Url("handler_port", "echo", "http"), "GET", session, options);
  EXPECT_NE(response.content.find("'Cookie': 'sid=abc'"), std::string::npos) << response.content;
  EXPECT_EQ(response.content.find("sec=1"), std::string::npos);  // Secure: never over http
  EXPECT_NE(response.content.find("'Accept-Language': 'fr'"), std::string::npos);
  EXPECT_NE(response.content.find("'Referer': 'http://127.0.0.1'"), std::string::npos);
  EXPECT_THROW(
      {
        try {
          SendHttpRequest(response, peers_->Url("handler_port", "echo", "http"), "get", session, options);
        } catch (const EPelkException& error) {
          EXPECT_STREQ(error.what(), "Unsupported method get");
          throw;
        }
      },
      EPelkException);

  SendHttpRequestWithBody(response, peers_->Url("handler_port", "post", "http").replace(7, 0, "urluser:urlpw@"),
                          "payload", "POST", "text/plain", "user", "pw", session, options);
  EXPECT_NE(response.content.find("'Authorization': 'Basic dXNlcjpwdw=='"), std::string::npos) << response.content;
  EXPECT_NE(response.content.find("b'payload'"), std::string::npos);
  EXPECT_EQ(response.content.find("Accept-Language"), std::string::npos);
}

TEST_F(HttpNetwork, AuthorizeHandlerRunsOnceAndTheRequestGoesOnceMore) {
  int calls = 0;
  HttpRequestOptions options;
  options.onHttpAuthorize = [&calls](HttpRequestState& request, const std::string& challenge) {
    ++calls;
    EXPECT_EQ(challenge, "Basic realm=\"test\"");
    request.user = "user";
    request.password = calls == 1 ? "pw" : "bad";
    return true;
  };
  HttpResponse response;
  SendHttpRequest(response, peers_->Url("handler_port", "auth", "http"), "GET", nullptr, options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content, "welcome");
  EXPECT_EQ(calls, 1);
  options.onHttpAuthorize = [&calls](HttpRequestState&, const std::string&) { return ++calls, false; };
  SendHttpRequest(response, peers_->Url("handler_port", "auth", "http"), "GET", nullptr, options);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(calls, 2);
}

TEST_F(HttpNetwork, HeadProbeStatuses) {
  PelkWgetOptions options;
  HttpResponse response;
  struct Case {
    const char* path;
    bool result;
  } cases[] = {{"status/200", true}, {"status/301", true}, {"status/503", true}, {"status/404", false}};
  for (const Case& c : cases)
    EXPECT_EQ(PelkWget_Try(peers_->Url("handler_port", c.path, "http"), response, options), c.result) << c.path;
  std::string local = dir_ + "/local.txt";
  std::ofstream(local) << "12345";
  EXPECT_FALSE(PelkWget_Try("file://" + local, response, options));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentLength, 5);
  EXPECT_FALSE(PelkWget_Try("file://" + local + ".missing", response, options));
  EXPECT_EQ(response.status, 404);
}

TEST_F(HttpNetwork, RefusedProxyHandlerMayGoDirect) {
  PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.httpProxy = "http://127.0.0.1:1";
  int calls = 0;
  options.onProxyError = [&calls](std::string& proxy) {
    ++calls;
    EXPECT_EQ(proxy, "http://127.0.0.1:1");
    proxy.clear();
  };
  std::string target = dir_ + "/hello.txt";
  EXPECT_TRUE(PelkWget(peers_->Url("https_port", "hello.txt"), target, options));
  EXPECT_EQ(calls, 1);
  options.httpProxy = "http://127.0.0.1:" + peers_->Field("proxy_port");
  options.onProxyError = nullptr;
  target = dir_;
  EXPECT_TRUE(PelkWget(peers_->Url("https_port", "hello.txt"), target, options));
  EXPECT_EQ(target, dir_ + "/hello.txt");
}

TEST_F(HttpNetwork, NegotiateWithExplicitCredentials) {
  setenv("KRB5_CONFIG", peers_->Field("krb5_config").c_str(), 1);
  setenv("KRB5CCNAME", "MEMORY:rz-negotiate-test", 1);
  HttpRequestOptions options;
  options.onHttpAuthorize =
      MakeNegotiateAuthorizeHandler(peers_->Field("realm"), peers_->Field("user"), peers_->Field("user_password"));
  HttpResponse response;
  SendHttpRequest(response, peers_->Field("negotiate_url"), "GET", nullptr, options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content, peers_->Field("user") + "@" + peers_->Field("realm"));

  options.onHttpAuthorize = MakeNegotiateAuthorizeHandler(peers_->Field("realm"), peers_->Field("user"), "wrong");
  try {
    SendHttpRequest(response, peers_->Field("negotiate_url"), "GET", nullptr, options);
    FAIL() << "negotiated with a wrong password";
  } catch (const EPelkException& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Unable to negotiate SSPI: ", 0), 0u) << error.what();
  }
}

TEST(InitHttpTlsContext, CertificateRule) {
  EXPECT_FALSE(InitHttpTlsContext("http://h/", "1", "", "", nullptr, ""));
  auto noCheck = InitHttpTlsContext("https://h/", "0", "c.pem", "", nullptr, "");
  ASSERT_TRUE(noCheck);
  EXPECT_TRUE(noCheck->ignoreCertificateErrors);
  EXPECT_EQ(noCheck->clientCertificateFile, "");  // a certificate without its key is not used
  auto unset = InitHttpTlsContext("https://h/", "", "c.pem", "k.pem", nullptr, "");
  EXPECT_FALSE(unset->ignoreCertificateErrors);  // an unset rule still checks, with the system trust
  EXPECT_EQ(unset->caFile, "");
  EXPECT_EQ(unset->clientKeyFile, "k.pem");
  EXPECT_EQ(InitHttpTlsContext("https://h/", "/etc/ssl/x.pem", "", "", nullptr, "")->caFile, "/etc/ssl/x.pem");
  EXPECT_EQ(InitHttpTlsContext("https://H:8443/a", "/x", "", "", nullptr, "")->hostName, "H");
}

}  // namespace
}  // namespace rz
