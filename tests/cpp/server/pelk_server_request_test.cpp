// The request core against the management-server double: one kept connection, the statuses of
// failures, authorization, compression and what crosses a redirect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "crypto/ca_store_cache.h"
#include "common/temp_files.h"
#include "crypto/pki_fixture.h"
#include "http/http_body.h"
#include "management_server_fixture.h"

namespace rz::test {
namespace {

class ServerRequest : public ManagementServerTest {
 protected:
  static http::HttpResponse Get(server::PelkServer& server, const std::string& action,
                                const std::string& extraHeaders = {}) {
    http::HttpResponse response;
    server.HttpRequest(response, action, {}, "GET", false, false, {}, {}, nullptr, extraHeaders);
    return response;
  }
};

TEST_F(ServerRequest, KeepsOneConnectionAndOpensANewOneAfterABrokenExchangeOrATimeOut) {
  server::PelkServerPtr server = NewServer();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  EXPECT_EQ(Get(*server, "api/v3/drop").status, 666);
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  EXPECT_EQ(Get(*server, "api/v3/timeout").status, 408);
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  // libcurl may try a dropped request once more on a new connection before giving up: the
  // echoes are what count.
  std::vector<JournalEntry> echoes;
  int64_t dropped = 0, timedOut = 0;
  for (const JournalEntry& entry : Journal()) {
    if (entry.path == "/api/v3/echo") echoes.push_back(entry);
    if (entry.path == "/api/v3/drop") dropped = entry.peerPort;
    if (entry.path == "/api/v3/timeout") timedOut = entry.peerPort;
  }
  ASSERT_EQ(echoes.size(), 5u);
  EXPECT_EQ(echoes[1].peerPort, echoes[0].peerPort);
  EXPECT_EQ(echoes[2].peerPort, echoes[0].peerPort);
  EXPECT_NE(echoes[3].peerPort, dropped);  // after 666
  EXPECT_NE(echoes[3].peerPort, echoes[2].peerPort);
  EXPECT_EQ(timedOut, echoes[3].peerPort);
  EXPECT_NE(echoes[4].peerPort, timedOut);  // after 408
}

TEST_F(ServerRequest, BasicCredentialsGoOnlyAfterA401AndOnTheSameConnection) {
  std::string logged;
  server::PelkServerPtr server =
      server::PelkServer::Create([&](std::string_view line) { logged.append(line) += '\n'; }, "rz-test");
  server->SetPelkServerURL(ServerUrl());
  server->SetServerCABundle(peers_->Field("bundle"));
  server->SetUser("bob");
  server->SetToken("tok-secret-bob");
  server->KeepSessionPassword(SecretText("pw-secret"));
  SetMode(R"({"basic_password": "pw-secret"})");
  http::HttpResponse response = Get(*server, "api/v3/basic");
  EXPECT_EQ(response.status, 200) << response.content;
  std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Header("Authorization"), "Bearer tok-secret-bob");  // no Basic before the 401
  EXPECT_EQ(journal[1].Header("Authorization"), "Basic Ym9iOnB3LXNlY3JldA==");
  EXPECT_EQ(journal[1].peerPort, journal[0].peerPort);
  EXPECT_NE(logged.find("TPelkServer.HttpRequest URL"), std::string::npos);
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;

  // Without a stored password the 401 stands, and nothing was offered.
  server->GetSession()->RemovePassword("bob@127.0.0.1");
  EXPECT_EQ(Get(*server, "api/v3/basic").status, 401);
  EXPECT_EQ(Journal().size(), 3u);
}

TEST_F(ServerRequest, BodiesFrom1024BytesTravelGzipped) {
  server::PelkServerPtr server = NewServer();
  for (size_t size : {size_t{1023}, size_t{1024}, size_t{300000}}) {
    std::string body(size, 'j');
    http::HttpResponse response;
    server->HttpRequest(response, "api/v3/echo", {}, "POST", false, false, "application/json", body);
    EXPECT_EQ(response.status, 200);
    JournalEntry last = Journal().back();
    EXPECT_EQ(last.gzip, size >= 1024) << size;
    EXPECT_EQ(last.body, body) << size;
    EXPECT_EQ(last.Header("Content-Type"), "application/json");
  }
}

// Streamed bodies as well, compressed block by block: the second try after a 401 sends them
// whole again, and their progress counts the file's own bytes.
TEST_F(ServerRequest, StreamedBodiesFrom1024BytesTravelGzippedAndAgainAfterA401) {
  server::PelkServerPtr server = NewServer();
  server->SetUser("bob");
  server->KeepSessionPassword(SecretText("pw"));  // the double's Basic credentials
  for (size_t size : {size_t{1023}, size_t{1024}, size_t{300000}}) {
    std::string content;
    for (size_t i = 0; i < size; ++i) content += static_cast<char>('a' + (i * i) % 26);
    std::string path = testing::Pki::Scratch("stream-" + std::to_string(size));
    StringToFile(path, content);
    http::HttpFileBody body(path);
    int64_t sent = 0, total = 0;
    body.onProgress = [&](int64_t bytes, int64_t of) { sent = bytes, total = of; };
    http::HttpResponse response;
    server->HttpRequest(response, "api/v3/basic", {}, "POST", false, false, "application/octet-stream", {}, &body);
    EXPECT_EQ(response.status, 200) << size;
    std::vector<JournalEntry> journal = Journal();
    ASSERT_GE(journal.size(), 2u);
    for (size_t i = journal.size() - 2; i < journal.size(); ++i) {  // the 401, then the retry
      EXPECT_EQ(journal[i].gzip, size >= 1024) << size;
      EXPECT_EQ(journal[i].body, content) << size;
    }
    EXPECT_EQ(sent, static_cast<int64_t>(size));
    EXPECT_EQ(total, static_cast<int64_t>(size));
  }
}

TEST_F(ServerRequest, CookiesTokensAndAuthorizationStayWithTheServersOrigin) {
  server::PelkServerPtr server = NewServer();
  server->SetUser("bob");
  server->SetToken("tok-bob");
  server->GetSession()->WithCookies(
      [](http::PelkCookieManager& cookies) { cookies.ApplySetCookies(ServerUrl() + "/", "Set-Cookie: pelk_session=s1; Path=/\n"); });
  for (const char* target : {"same", "other"}) {
    http::HttpResponse response;
    server->HttpRequest(response, "api/v3/redirect", {Variant::Text("to"), Variant::Text(target)});
    EXPECT_EQ(response.status, 200) << target;
  }
  std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[1].origin, "https");
  EXPECT_EQ(journal[1].Header("Cookie"), "pelk_session=s1");
  EXPECT_EQ(journal[1].Header("Authorization"), "Bearer tok-bob");
  EXPECT_EQ(journal[3].origin, "other");
  EXPECT_FALSE(journal[3].HasHeader("Cookie"));
  EXPECT_FALSE(journal[3].HasHeader("Authorization"));
}

TEST_F(ServerRequest, ABodyIsSentAgainAfterA307Or308OnlyToTheServersOrigin) {
  server::PelkServerPtr server = NewServer();
  const std::string body = "{\"username\":\"bob\",\"password\":\"s3cret\"}";
  for (const char* code : {"307", "308"}) {
    for (const char* target : {"same", "other"}) {
      Control("POST", "_test/reset");
      http::HttpResponse response;
      server->HttpRequest(response, "api/v3/redirect", {Variant::Text("to"), Variant::Text(target), Variant::Text("code"),
                                                        Variant::Text(code)},
                          "POST", false, false, "application/json", body);
      std::vector<JournalEntry> journal = Journal();
      if (std::string(target) == "same") {
        EXPECT_EQ(response.status, 200) << code;
        ASSERT_EQ(journal.size(), 2u) << code;
        EXPECT_EQ(journal[1].method, "POST");
        EXPECT_EQ(journal[1].body, body);
      } else {
        // The redirect is the reply; the other origin never sees the request.
        EXPECT_EQ(response.status, std::stoi(code));
        EXPECT_NE(response.HeaderValue("Location").find("/api/v3/echo"), std::string::npos);
        ASSERT_EQ(journal.size(), 1u) << code;
        EXPECT_EQ(journal[0].origin, "https");
      }
    }
  }
}

// A relative Location resolves against the URL asked for, as RFC 3986 says: a query alone
// replaces the query, and "://" inside a query does not make it absolute.
TEST_F(ServerRequest, RelativeLocationsResolveAgainstTheRequestedUrl) {
  server::PelkServerPtr server = NewServer();
  struct Case {
    const char* location;
    const char* path;  // of the request the redirect sends
  } cases[] = {
      {"?page=2", "/api/v3/redirect?page=2"},
      {"echo?next=https://other.test/", "/api/v3/echo?next=https://other.test/"},
      {"../v3/./echo", "/api/v3/echo"},
  };
  for (const Case& c : cases) {
    Control("POST", "_test/reset");
    http::HttpResponse response;
    server->HttpRequest(response, "api/v3/redirect",
                        {Variant::Text("location"), Variant::Text(c.location), Variant::Text("code"), Variant::Text("307")},
                        "POST", false, false, "application/json", "{\"page\":1}");
    std::vector<JournalEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 2u) << c.location;
    EXPECT_EQ(journal[1].path, c.path);
    EXPECT_EQ(journal[1].method, "POST");
    EXPECT_EQ(journal[1].body, "{\"page\":1}");
  }
}

TEST_F(ServerRequest, FailuresBecomeStatuses) {
  server::PelkServerPtr server = NewServer();
  // A CA that did not issue the server's certificate: no client could be opened.
  server->SetServerCABundle(peers_->Field("client_cert"));
  http::HttpResponse response = Get(*server, "api/v3/echo");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.content.rfind("Http client error: ", 0), 0u) << response.content;
  EXPECT_EQ(response.url, ServerUrl());

  server->SetServerCABundle(peers_->Field("bundle"));
  // PUT is not a method of this road: refused without reaching the server.
  response = http::HttpResponse();
  server->HttpRequest(response, "api/v3/echo", {}, "PUT");
  EXPECT_EQ(response.status, 401);
  EXPECT_TRUE(Journal().empty());

  server->SetPelkServerURL("");
  EXPECT_THROW(Get(*server, "api/v3/echo"), EPelkException);
  server->SetPelkServerURL("not a url");
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 400);

  // With RaiseOnError: "Client " for 4xx, "Server " for 5xx, nothing for 304.
  server = NewServer();
  for (auto [code, prefix] : {std::pair{404, "Client "}, std::pair{502, "Server "}, std::pair{304, ""}}) {
    http::HttpResponse raised;
    try {
      server->HttpRequest(raised, "api/v3/status/" + std::to_string(code), {}, "GET", false, true);
      EXPECT_EQ(std::string(prefix), "") << code;
    } catch (const http::EHTTPException& error) {
      EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
    }
  }
}

TEST_F(ServerRequest, ARequestFromInsideARunningOneGets666AndAnotherThreadWaits) {
  server::PelkServerPtr server = NewServer();
  int inner = 0;
  server->SetOnHttpAuthorize([&](http::HttpRequestState&, const std::string&) {
    http::HttpResponse nested;
    server->HttpRequest(nested, "api/v3/echo", {});
    inner = nested.status;
    return false;
  });
  EXPECT_EQ(Get(*server, "api/v3/basic").status, 401);
  EXPECT_EQ(inner, 666);

  server->SetOnHttpAuthorize(nullptr);
  int other = 0;
  std::thread second([&] { other = Get(*server, "api/v3/echo").status; });
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  second.join();
  EXPECT_EQ(other, 200);
}

TEST_F(ServerRequest, ARefusedClientCertificateIsLeftOutOnANewConnection) {
  server::PelkServerPtr server = NewServer();
  server->SetClientCertificatePath(peers_->Field("client_cert"));
  server->SetClientPrivateKeyPath(peers_->Field("client_key"));
  // The key password comes from the session, under the certificate's path.
  server->GetSession()->SetPassword(peers_->Field("client_cert"), SecretText(peers_->Field("password")));
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  EXPECT_EQ(Get(*server, "api/v3/refuse_certificate").status, 200);
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].clientCn, "test client");
  EXPECT_EQ(journal[1].clientCn, "test client");
  EXPECT_EQ(journal[2].clientCn, "");
  EXPECT_NE(journal[2].peerPort, journal[1].peerPort);
  EXPECT_EQ(journal[3].clientCn, "");  // kept without it until the connection is made again
}

TEST_F(ServerRequest, ABadKeyPasswordIsToldAndGivesAClientError) {
  server::PelkServerPtr server = NewServer();
  server->SetClientCertificatePath(peers_->Field("client_cert"));
  server->SetClientPrivateKeyPath(peers_->Field("client_key"));
  server->GetSession()->SetPassword(peers_->Field("client_cert"), "wrong");
  std::string told;
  server->SetOnBadPrivateKeyPassword([&](const std::string& path) { told = path; });
  http::HttpResponse response = Get(*server, "api/v3/echo");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.content.find("bad decrypt"), std::string::npos) << response.content;
  EXPECT_EQ(told, peers_->Field("client_cert"));
}

TEST_F(ServerRequest, ExtraHeadersFollowTheSessionCookiesWithoutTheirCookieLines) {
  server::PelkServerPtr server = NewServer();
  server->GetSession()->WithCookies([](http::PelkCookieManager& cookies) {
    cookies.ApplySetCookies(ServerUrl() + "/", "Set-Cookie: sid=1; Path=/\n");
  });
  EXPECT_EQ(server->BuildRequestHeaders("api/v3/echo", "X-One: 1\r\nCookie: evil=1\r\ncookie: kept=1"),
            "Cookie: sid=1\r\nX-One: 1\r\ncookie: kept=1\r\n");
  EXPECT_EQ(Get(*server, "api/v3/echo", "X-One: 1\r\nCookie: evil=1").status, 200);
  JournalEntry entry = Journal().back();
  EXPECT_EQ(entry.Header("X-One"), "1");
  EXPECT_EQ(entry.Header("Cookie"), "sid=1");
}

TEST_F(ServerRequest, NegotiateUsesTheServersHostAndTheSessionPasswordOrTheTicketCache) {
  setenv("KRB5_CONFIG", peers_->Field("krb5_config").c_str(), 1);
  std::string cache = "FILE:" + GetUniqueTempName("", "rz-ccache-", true, false);
  setenv("KRB5CCNAME", cache.c_str(), 1);
  server::PelkServerPtr server = NewServer();
  server->SetPelkServerURL("https://LocalHost:" + peers_->Field("https_port"));
  server->SetSPNDomain(peers_->Field("realm"));
  std::string principal = peers_->Field("user") + "@" + peers_->Field("realm");

  // No password and no ticket: the 401 stands.
  http::HttpResponse response;
  server->HttpRequest(response, "api/v3/negotiate", {}, "GET", true);
  EXPECT_EQ(response.status, 401);

  server->SetUser(peers_->Field("user"));
  server->KeepSessionPassword(SecretText(peers_->Field("user_password")));
  server->HttpRequest(response, "api/v3/negotiate", {}, "GET", true);
  EXPECT_EQ(response.status, 200) << response.content;
  EXPECT_NE(response.content.find(principal), std::string::npos) << response.content;

  // The ticket cache, filled by kinit.
  std::string kinit = "echo '" + peers_->Field("user_password") + "' | kinit " + principal + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(kinit.c_str()), 0);
  server::PelkServerPtr ticketed = NewServer();
  ticketed->SetPelkServerURL("https://localhost:" + peers_->Field("https_port"));
  ticketed->HttpRequest(response, "api/v3/negotiate", {}, "GET", true);
  EXPECT_EQ(response.status, 200) << response.content;
  EXPECT_NE(response.content.find(principal), std::string::npos);
}

TEST_F(ServerRequest, GoesThroughATunnellingProxyWhenOneIsSet) {
  server::PelkServerPtr server = NewServer();
  server->SetHttpProxy("http://127.0.0.1:" + peers_->Field("proxy_port"));
  EXPECT_EQ(Get(*server, "api/v3/echo").status, 200);
  EXPECT_NE(FileToString(peers_->Field("proxy_log")).find("CONNECT"), std::string::npos);
  server->SetHttpProxy("http://127.0.0.1:9");  // nothing listens there
  http::HttpResponse response = Get(*server, "api/v3/echo");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.content.find("proxy"), std::string::npos) << response.content;
}

TEST_F(ServerRequest, RepliesAreBoundedAndCABundlesParsedOnce) {
  // The engine's bound, shown with a small one: a longer reply is a broken exchange.
  http::HttpTransfer transfer;
  transfer.url = ServerUrl("http") + "/api/v3/echo";
  transfer.replyLimit = 100;
  http::HttpResponse response;
  try {
    http::PerformHttp(transfer, response);
    FAIL();
  } catch (const http::EHttpConnectionError& error) {
    EXPECT_EQ(error.GetStage(), http::EHttpConnectionError::Stage::ReplyTooLarge);
  }

  std::string bundle = GetUniqueTempName(".crt", "rz-ca-", true, false);
  StringToFile(bundle, FileToString(peers_->Field("bundle")));
  X509_STORE* first = crypto::GetCachedCAStore(bundle);
  X509_STORE* second = crypto::GetCachedCAStore(bundle);
  EXPECT_EQ(first, second);
  StringToFile(bundle, FileToString(peers_->Field("root")));  // changed: read again
  X509_STORE* third = crypto::GetCachedCAStore(bundle);
  EXPECT_NE(third, first);
  for (X509_STORE* store : {first, second, third}) X509_STORE_free(store);
  StringToFile(bundle, "no certificate here");
  EXPECT_THROW(X509_STORE_free(crypto::GetCachedCAStore(bundle)), EPelkException);
}

}  // namespace
}  // namespace rz::test
