// Requests and downloads against the loopback peers: client certificates with key passwords,
// the authorize loop, cookies, headers, proxies and the HEAD probe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "download/download_progress.h"
#include "http/negotiate_handler.h"
#include "http/http_requests.h"
#include "common/progress.h"
#include "common/unique_fd.h"
#include "download/pelk_wget.h"
#include "http/tls_session_shares.h"
#include "http/url_encoding.h"
#include "support/free_port.h"
#include "support/loopback_peers.h"
#include "support/openssl_stop.h"
#include "support/restored_file.h"

namespace rz::http {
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
  download::PelkWgetOptions ClientCertificateOptions(const std::string& password, int* asked) {
    download::PelkWgetOptions options;
    options.serverCABundle = peers_->Field("root");
    options.clientCertificatePath = peers_->Field("client_cert");
    options.clientPrivateKeyPath = peers_->Field("client_key");
    options.onGetPrivateKeyPassword = [password, asked](const std::string& certificate) {
      EXPECT_EQ(certificate, peers_->Field("client_cert"));
      ++*asked;
      return SecretText(std::string_view(password));
    };
    return options;
  }

  // The connections the Python handler accepted so far; asked on a connection of its own.
  static int HandlerConnections() {
    HttpTransfer transfer;
    transfer.url = peers_->Url("handler_port", "connections", "http");
    HttpResponse response;
    PerformHttp(transfer, response);
    return std::stoi(response.content);
  }

  // A request of `method` to the Python handler's `path`.
  static HttpTransfer HandlerTransfer(const char* method, const char* path, int timeoutMs) {
    HttpTransfer transfer;
    transfer.method = method;
    transfer.url = peers_->Url("handler_port", path, "http");
    transfer.timeoutMs = timeoutMs;
    return transfer;
  }

  static test::LoopbackPeers* peers_;
  std::string dir_;
};

test::LoopbackPeers* HttpNetwork::peers_ = nullptr;

TEST_F(HttpNetwork, ClientCertificateKeyPasswordComesFromTheHandler) {
  int asked = 0;
  std::string target = dir_ + "/hello.txt";
  ASSERT_TRUE(
      download::PelkWget(peers_->Url("client_port", "hello.txt"), target, ClientCertificateOptions("secret", &asked)));
  EXPECT_EQ(Read(target), "hello from nginx\n");
  EXPECT_GE(asked, 1);
}

// The set-up of a connection's TLS context is OpenSSL work of ours: the key's decryption, once
// the handler gave its password, is a step of it.
TEST_F(HttpNetwork, ForkWaitsForTheSetUpOfTheTlsContext) {
  int asked = 0;
  download::PelkWgetOptions options = ClientCertificateOptions("secret", &asked);
  options.onGetPrivateKeyPassword = [](const std::string&) {
    test::StopInNextOpenSslAllocation();
    return SecretText(std::string_view("secret"));
  };
  std::string target = dir_ + "/hello.txt";
  bool downloaded = false;
  EXPECT_TRUE(test::ForkWaitedForOpenSslWork(
      [&] { downloaded = download::PelkWget(peers_->Url("client_port", "hello.txt"), target, options); }));
  EXPECT_TRUE(downloaded);
}

// libcurl frees the TLS state of a client's connections as the client goes, and a share's
// sessions as its last user does: OpenSSL work a fork waits for, as for our own frees.
TEST_F(HttpNetwork, ForkWaitsForTheFreeingOfTlsConnectionsAndSessions) {
  HttpTransfer transfer;
  transfer.url = peers_->Url("https_port", "hello.txt");
  transfer.tls.enabled = true;
  transfer.tls.caFile = peers_->Field("root");
  auto connected = [&transfer](bool kept) {
    auto client = std::make_unique<HttpClient>();
    HttpResponse response;
    kept ? client->PerformOnKeptConnection(transfer, response) : client->Perform(transfer, response);
    EXPECT_EQ(response.content, "hello from nginx\n");
    return client;
  };
  // A share that holds the session of a transfer made through it by a handle already gone.
  auto sharedSession = [&transfer] {
    auto share = std::make_shared<TlsSessionShare>();
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, transfer.tls.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, share->Get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    return share;
  };
  struct Route {
    const char* name;
    std::function<void()> run;
  } routes[] = {
      {"a client's connection", [&] {
         auto client = connected(false);
         test::StopInNextOpenSslRelease();
         client.reset();
       }},
      {"a client's kept connection", [&] {
         auto client = connected(true);
         test::StopInNextOpenSslRelease();
         client.reset();
       }},
      {"a share's sessions", [&] {
         auto share = sharedSession();
         test::StopInNextOpenSslRelease();
         share.reset();
       }},
  };
  for (const Route& route : routes) EXPECT_TRUE(test::ForkWaitedForOpenSslWork(route.run)) << route.name;
}

TEST_F(HttpNetwork, WrongKeyPasswordFiresTheBadPasswordHandler) {
  std::string told;
  DefaultOnBadPrivateKeyPassword().Set([&told](const std::string& certificate) { told = certificate; });
  int asked = 0;
  std::string target = dir_ + "/hello.txt";
  try {
    download::PelkWget(peers_->Url("client_port", "hello.txt"), target, ClientCertificateOptions("wrong", &asked));
    FAIL() << "downloaded with a wrong key password";
  } catch (const EPelkException& error) {
    EXPECT_NE(std::string(error.what()).find("EVP_DecryptFinal_ex:bad decrypt"), std::string::npos) << error.what();
  }
  EXPECT_EQ(told, peers_->Field("client_cert"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(HttpNetwork, ServerRequiringACertificateRefusesRequestsWithoutOne) {
  download::PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.clientCertificatePath = peers_->Field("client_cert");  // without its key: no certificate sent
  std::string target = dir_ + "/x";
  EXPECT_THROW(download::PelkWget(peers_->Url("client_port", "hello.txt"), target, options), EPelkException);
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
                          "payload", "POST", "text/plain", "user", SecretText("pw"), session, options);
  EXPECT_NE(response.content.find("'Authorization': 'Basic dXNlcjpwdw=='"), std::string::npos) << response.content;
  EXPECT_NE(response.content.find("b'payload'"), std::string::npos);
  EXPECT_EQ(response.content.find("Accept-Language"), std::string::npos);
}

// The engine follows redirects itself: a relative Location resolves against the request's URL,
// 301, 302 and 303 turn a POST into a GET, and 307 and 308 send the body again only to the
// request's origin ("localhost" is another origin than "127.0.0.1"), the credentials never.
TEST_F(HttpNetwork, RedirectsSendABodyAgainOnlyWithinItsOrigin) {
  const std::string port = peers_->Field("handler_port"), other = "http://localhost:" + port;
  struct Case {
    const char* status;
    std::string location;
    int finalStatus;
    const char* present;  // in the final reply's text
    const char* absent;
  } cases[] = {
      {"307", "post?page=2", 200, "('POST', '/post?page=2', {", "no such text"},
      {"308", "/post", 200, "'Authorization': 'Basic dXNlcjpwdw=='", "no such text"},
      {"307", other + "/post", 307, "", "payload"},
      {"308", other + "/post", 308, "", "payload"},
      {"303", other + "/echo", 200, "'Host': 'localhost:", "Authorization"},
      {"301", "echo?x=1", 200, "'Authorization'", "Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.location);
    HttpResponse response;
    SendHttpRequestWithBody(response,
                            "http://127.0.0.1:" + port + "/moved?status=" + c.status + "&to=" + UrlEncodeForm(c.location),
                            "payload", "POST", "text/plain", "user", SecretText("pw"), {}, {});
    EXPECT_EQ(response.status, c.finalStatus);
    EXPECT_NE(response.content.find(c.present), std::string::npos) << response.content;
    EXPECT_EQ(response.content.find(c.absent), std::string::npos) << response.content;
  }
}

// Each reply of a redirect chain sets its cookies as its own URL's ("localhost" is another origin
// than "127.0.0.1"), not the asked URL's, in the order the replies came: the final reply's sid
// replaces the one a hop before set. The final reply's headers stay its own.
TEST_F(HttpNetwork, CookiesGoUnderTheUrlThatSetThem) {
  const std::string port = peers_->Field("handler_port"), here = "http://127.0.0.1:" + port + "/",
                    there = "http://localhost:" + port + "/";
  auto moved = [](const std::string& from, const char* status, const std::vector<std::string>& cookies,
                  const std::string& to) {
    std::string url = from + "moved?status=" + status;
    for (const std::string& cookie : cookies) url += "&cookie=" + UrlEncodeForm(cookie);
    return url + "&to=" + UrlEncodeForm(to);
  };
  auto session = std::make_shared<PelkServerSession>();
  HttpResponse response;
  SendHttpRequest(response,
                  moved(here, "302", {"hop=1; Path=/"},
                        moved(there, "307", {"sid=first; Path=/", "hop=2"}, there + "setcookie")),
                  "GET", session, {});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.find("hop="), std::string::npos) << response.headers;
  session->WithCookies([&](PelkCookieManager& cookies) {
    EXPECT_EQ(cookies.GetCookieHeader(there), "Cookie: sid=abc\nCookie: hop=2");
    EXPECT_EQ(cookies.GetCookieHeader(here), "Cookie: hop=1");
  });
  // A challenge answered is a reply of the exchange as a redirect is: its cookie is kept.
  HttpRequestOptions options;
  options.onHttpAuthorize = [](HttpRequestState& request, const std::string&) {
    request.user = "user";
    request.password = "pw";
    return true;
  };
  SendHttpRequest(response, here + "auth?cookie=" + UrlEncodeForm("affinity=a1; Path=/"), "GET", session, options);
  EXPECT_EQ(response.status, 200);
  session->WithCookies(
      [&](PelkCookieManager& cookies) { EXPECT_EQ(cookies.GetCookieHeader(here), "Cookie: hop=1\nCookie: affinity=a1"); });
}

TEST_F(HttpNetwork, RequestsOfOneClientShareOneConnection) {
  int before = HandlerConnections();
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    HttpTransfer transfer;
    transfer.url = peers_->Url("handler_port", i % 2 ? "echo" : "status/404", "http");
    HttpResponse response;
    client.Perform(transfer, response);
    EXPECT_EQ(response.status, i % 2 ? 200 : 404);
  }
  // Five requests on one connection, and the counting request's own.
  EXPECT_EQ(HandlerConnections() - before, 2);
}

// A transfer that sets no reply limit still holds no more than the default of a body in memory,
// on either way to a server; a body a sink takes (a download into its file) is not held, and
// passes that size whole.
TEST_F(HttpNetwork, BodiesHeldInMemoryHaveALimitByDefaultAndSunkOnesDoNot) {
  const std::string path = "bytes/" + std::to_string(kDefaultReplyLimit + 1);
  const HttpTransfer transfer = HandlerTransfer("GET", path.c_str(), 10000);
  for (bool kept : {false, true}) {
    HttpClient client;
    HttpResponse response;
    try {
      kept ? client.PerformOnKeptConnection(transfer, response) : client.Perform(transfer, response);
      ADD_FAILURE() << "a body past the limit was held, kept " << kept;
    } catch (const EHttpConnectionError& error) {
      EXPECT_EQ(error.GetStage(), EHttpConnectionError::Stage::ReplyTooLarge) << kept;
      EXPECT_STREQ(error.what(), "The reply is larger than 16777216 bytes");
    }
  }
  struct CountingSink : HttpBodySink {
    void Start(int) override {}
    void Write(const char*, size_t size) override { received += size; }
    size_t received = 0;
  } sink;
  HttpTransfer download = transfer;
  download.sink = &sink;
  HttpResponse response;
  PerformHttp(download, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(sink.received, kDefaultReplyLimit + 1);
}

// The length of the body a request announces, its head ending at `headEnd`.
size_t AnnouncedLength(const std::string& received, size_t headEnd) {
  const size_t at = received.find("Content-Length: ");
  return at < headEnd ? std::stoul(received.substr(at + 16)) : 0;
}

// A server on loopback that takes one request's body at a steady pace, well above the floor rate
// and yet for longer than the time-out, then answers with the count of body bytes it read. Its
// small receive buffer keeps the client's bytes moving at that pace, while the client's send
// buffer (megabytes on loopback) takes the whole body at once: the client has written it all
// long before the server has read it, and the drain lasts seconds with nothing else moving. Made
// to never read, it takes a body into its kernel's buffers only and holds the connection silent.
class PacedReader {
 public:
  enum class Pace { Steady, Never };
  explicit PacedReader(Pace pace = Pace::Steady) : pace_(pace), listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int buffer = 32 * 1024;
    setsockopt(listener_.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.Get(), 4) != 0 ||
        getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PacedReader() {
    shutdown(listener_.Get(), SHUT_RDWR);  // wakes an accept that no client came to
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  static constexpr size_t kStep = 16 * 1024;
  static constexpr auto kPause = std::chrono::milliseconds(20);

  void Serve() {
    UniqueFd connection(accept(listener_.Get(), nullptr, nullptr));
    if (!connection) return;
    if (pace_ == Pace::Never) {
      held_ = std::move(connection);  // closed with the server: the client's close cannot reach it past the body
      return;
    }
    std::string received;
    size_t headEnd = std::string::npos;
    std::vector<char> block(kStep);
    for (;;) {
      if (headEnd != std::string::npos && received.size() - headEnd >= AnnouncedLength(received, headEnd)) break;
      if (headEnd != std::string::npos) std::this_thread::sleep_for(kPause);
      ssize_t got = recv(connection.Get(), block.data(), block.size(), 0);
      if (got <= 0) return;  // the client gave up
      received.append(block.data(), static_cast<size_t>(got));
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) headEnd += 4;
    }
    const std::string count = std::to_string(received.size() - headEnd);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                              "\r\nConnection: close\r\n\r\n" + count;
    (void)send(connection.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  Pace pace_;
  UniqueFd held_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

// What the server takes earns time as what it sends does, and a body still leaving the send buffer
// is no silence of the server's: a body taken at a steady pace well above the floor rate, for
// several times the time-out after the last write, goes whole on either path of the engine. The
// time-out leaves room for a server thread kept from the processor a while.
TEST_F(HttpNetwork, ASteadyUploadPastTheTimeOutIsNotCut) {
  const std::string body(size_t{4} << 20, 'u');
  for (bool kept : {false, true}) {
    PacedReader server;
    HttpTransfer transfer;
    transfer.method = "POST";
    transfer.url = server.Url();
    transfer.body = body;
    transfer.timeoutMs = 2000;
    // A twelfth of the pace: what the server's kernel takes at once earns well under the drain.
    transfer.floorBytesPerSecond = 64 * 1024;
    HttpClient client;
    HttpResponse response;
    kept ? client.PerformOnKeptConnection(transfer, response) : client.Perform(transfer, response);
    EXPECT_EQ(response.status, 200) << "kept " << kept;
    EXPECT_EQ(response.content, std::to_string(body.size())) << "kept " << kept;
  }
}

// A body the server's kernel swallows and the server never reads, with no reply after it: what the
// buffers took at once earns no time of its own, on either path of the engine.
TEST_F(HttpNetwork, ABodyTheServerNeverReadsEarnsNoTime) {
  const std::string body(size_t{2} << 20, 'u');
  for (bool kept : {false, true}) {
    PacedReader server(PacedReader::Pace::Never);
    HttpTransfer transfer;
    transfer.method = "POST";
    transfer.url = server.Url();
    transfer.body = body;
    transfer.timeoutMs = 500;
    transfer.floorBytesPerSecond = 64 * 1024;  // the body written would earn 32 s
    HttpClient client;
    HttpResponse response;
    const auto started = std::chrono::steady_clock::now();
    try {
      kept ? client.PerformOnKeptConnection(transfer, response) : client.Perform(transfer, response);
      ADD_FAILURE() << "kept " << kept << ": a reply from a silent server";
    } catch (const EHttpConnectionError& error) {
      EXPECT_EQ(error.GetStage(), EHttpConnectionError::Stage::TimedOut) << "kept " << kept << ": " << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "kept " << kept;
  }
}

// A server on loopback that reads one request, head and body, answers with `start` and then says
// nothing more, holding the connection open until it goes.
class FallsSilent {
 public:
  explicit FallsSilent(std::string start)
      : start_(std::move(start)), listener_(test::BindAnyPort(SOCK_STREAM)), thread_([this] { Serve(); }) {}
  ~FallsSilent() {
    shutdown(listener_.Get(), SHUT_RDWR);  // wakes an accept that no client came to
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(test::BoundPort(listener_.Get())) + "/"; }

 private:
  void Serve() {
    UniqueFd connection(accept(listener_.Get(), nullptr, nullptr));
    if (!connection) return;
    std::string received;
    size_t headEnd = std::string::npos;
    char block[16 * 1024];
    while (headEnd == std::string::npos || received.size() - headEnd < AnnouncedLength(received, headEnd)) {
      const ssize_t got = recv(connection.Get(), block, sizeof block, 0);
      if (got <= 0) return;
      received.append(block, static_cast<size_t>(got));
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) headEnd += 4;
    }
    (void)send(connection.Get(), start_.data(), start_.size(), MSG_NOSIGNAL);
    held_ = std::move(connection);
  }

  std::string start_;
  UniqueFd listener_;
  UniqueFd held_;
  std::thread thread_;
};

// A server that falls silent once it has the request, before its head or within its body, is
// noticed on the engine's own clock: within the time-out and a margin a loaded machine keeps, where
// libcurl's tick, once a second while nothing moves, made it up to a second late (time-outs chosen
// where it does). No overall deadline: the silence alone is judged.
TEST_F(HttpNetwork, ASilenceIsNoticedWithinTheTimeOut) {
  const std::string body(64 * 1024, 'u');
  const std::string partOfABody = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'x');
  const struct {
    const char* method;
    std::string start;  // what the server sends before it falls silent
  } cases[] = {{"GET", ""}, {"POST", ""}, {"POST", partOfABody}};
  for (const auto& silence : cases)
    for (int timeoutMs : {300, 1200}) {
      const std::string named = std::string(silence.method) + ", " + std::to_string(timeoutMs) + " ms, after " +
                                std::to_string(silence.start.size()) + " bytes";
      FallsSilent server(silence.start);
      HttpTransfer transfer;
      transfer.method = silence.method;
      transfer.url = server.Url();
      if (transfer.method == "POST") transfer.body = body;
      transfer.timeoutMs = timeoutMs;
      HttpResponse response;
      const auto started = std::chrono::steady_clock::now();
      try {
        PerformHttp(transfer, response);
        ADD_FAILURE() << named << ": a reply from a silent server";
      } catch (const EHttpConnectionError& error) {
        EXPECT_EQ(error.GetStage(), EHttpConnectionError::Stage::TimedOut) << named << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find("nothing came within " + std::to_string(timeoutMs) + " ms"),
                  std::string::npos)
            << named << ": " << error.what();
      }
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_GE(took, std::chrono::milliseconds(timeoutMs)) << named;
      EXPECT_LT(took, std::chrono::milliseconds(timeoutMs + 400)) << named;
    }
}

// The engine's own kept connection: every method, small and large bodies on one plain connection.
TEST_F(HttpNetwork, KeptConnectionExchangesShareOneConnection) {
  std::string large(300 * 1024, 'L');  // leaves after the head, in a write of its own
  struct Case {
    const char* method;
    const char* path;
    std::string_view body;
    int status;
    const char* present;  // in the reply's text
  } cases[] = {
      {"HEAD", "echo", {}, 200, ""},
      {"GET", "echo", {}, 200, "'Host': '127.0.0.1:"},
      {"POST", "post", "payload", 200, "b'payload'"},
      {"GET", "status/404", {}, 404, "<h1>Status</h1>"},
      {"PUT", "post", large, 200, "'Content-Length': '307200'"},
      {"POST", "post", "", 200, "'Content-Length': '0'"},
  };
  int before = HandlerConnections();
  HttpClient client;
  for (const Case& c : cases) {
    HttpTransfer transfer = HandlerTransfer(c.method, c.path, 5000);
    transfer.headers = {"X-Mark: kept"};
    transfer.body = c.body;
    transfer.contentType = "application/binary";
    HttpResponse response;
    HttpResult result = client.PerformOnKeptConnection(transfer, response);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.method, c.method);
    EXPECT_EQ(result.received, static_cast<int64_t>(response.content.size()));
    EXPECT_NE(response.content.find(c.present), std::string::npos) << response.content.substr(0, 200);
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(response.content, "");
    }
  }
  EXPECT_EQ(HandlerConnections() - before, 2);
  HttpTransfer proxied;
  proxied.url = peers_->Url("handler_port", "echo", "http");
  proxied.proxy = "http://127.0.0.1:1";
  HttpResponse response;
  EXPECT_THROW(client.PerformOnKeptConnection(proxied, response), EPelkException);
}

// Over TLS libcurl connects and verifies; replies of many records are read whole.
TEST_F(HttpNetwork, KeptConnectionOverTlsVerifiesTheServer) {
  std::string large(200 * 1024 + 7, 'T');
  std::ofstream(peers_->Field("nginx_root") + "/kept-large.bin") << large;
  HttpClient client;
  HttpTransfer transfer;
  transfer.tls.enabled = true;
  transfer.tls.caFile = peers_->Field("root");
  for (const char* path : {"hello.txt", "kept-large.bin", "hello.txt"}) {
    transfer.url = peers_->Url("https_port", path);
    HttpResponse response;
    client.PerformOnKeptConnection(transfer, response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content, std::string(path) == "hello.txt" ? "hello from nginx\n" : large);
  }
  transfer.tls.caFile.clear();  // the system bundle does not know the test CA
  HttpResponse response;
  try {
    client.PerformOnKeptConnection(transfer, response);
    ADD_FAILURE() << "an unknown server was trusted";
  } catch (const EHttpConnectionError& error) {
    EXPECT_EQ(error.GetStage(), EHttpConnectionError::Stage::Connecting) << error.what();
  }
}

// A kept handle carries nothing of one request into the next: not HEAD's missing body, not a
// method, not a body or its content type; a change of settings in between keeps the connection.
TEST_F(HttpNetwork, EachRequestOnAKeptClientIsItsOwn) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
    int timeoutMs;
    const char* present;  // in the reply's text
    const char* absent;
  } cases[] = {
      {"HEAD", "echo", nullptr, 0, "", "Host"},
      {"GET", "echo", nullptr, 0, "'Host'", "Content-Length"},
      {"POST", "post", "payload", 0, "('POST', ", "Content-Type': 'application/x-www-form-urlencoded"},
      {"GET", "echo", nullptr, 0, "'Host'", "Content-"},
      {"PUT", "post", "v2", 0, "b'v2'", "POST"},
      {"POST", "post", "", 0, "('POST', ", "b'v2'"},
      {"GET", "echo", nullptr, 5000, "'Host'", "Content-"},
      {"GET", "echo", nullptr, 0, "'Host'", "Content-"},
  };
  int before = HandlerConnections();
  HttpClient client;
  for (const Case& c : cases) {
    HttpTransfer transfer = HandlerTransfer(c.method, c.path, c.timeoutMs);
    if (c.body) {
      transfer.body = std::string_view(c.body);
      transfer.contentType = "text/plain";
    }
    HttpResponse response;
    client.Perform(transfer, response);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.content.find(c.present), std::string::npos) << response.content;
    EXPECT_EQ(response.content.find(c.absent), std::string::npos) << response.content;
    if (c.body) {
      EXPECT_NE(response.content.find("b'" + std::string(c.body) + "'"), std::string::npos);
    }
  }
  EXPECT_EQ(HandlerConnections() - before, 2);
}

// A new connection resumes the TLS session of an earlier one only under the same trust and client
// certificate: a changed certificate must be shown to the server, a changed CA must check it again.
TEST_F(HttpNetwork, TlsSessionsResumeOnlyUnderTheSameTrustAndCertificate) {
  const std::string caCopy = dir_ + "/ca.pem";
  std::filesystem::copy_file(peers_->Field("root"), caCopy);
  // A CA file to be given another CA in place, at its size and with its times put back.
  const std::string caRestored = dir_ + "/restored.pem";
  std::string trustingText = Read(peers_->Field("root"));
  std::string distrustingText = Read(peers_->Field("client_cert"));
  test::PadToOneSize(trustingText, distrustingText);
  std::ofstream(caRestored) << trustingText;
  auto trusting = [](const std::string& caFile) {
    HttpTlsSettings tls;
    tls.enabled = true;
    tls.caFile = caFile;
    return tls;
  };
  auto presenting = [&](const std::string& certificate, const std::string& key) {
    HttpTlsSettings tls = trusting(peers_->Field("root"));
    tls.clientCertificateFile = peers_->Field(certificate);
    tls.clientKeyFile = peers_->Field(key);
    tls.onGetPrivateKeyPassword =
        std::make_shared<const KeyPasswordHandler>([](const std::string&) {
          return SecretText(peers_->Field("password"));
        });
    return tls;
  };
  HttpTlsSettings unchecked = trusting("");
  unchecked.ignoreCertificateErrors = true;
  // What the server saw of a request made on a client of its own: "r" for a resumed session, "."
  // for a new one, then the client certificate's subject; "failed" when no reply came.
  auto seen = [&](const HttpTlsSettings& tls) -> std::string {
    HttpTransfer transfer;
    transfer.url = peers_->Url("session_port", "tls-session");
    transfer.tls = tls;
    HttpResponse response;
    try {
      PerformHttp(transfer, response);
    } catch (const EHttpConnectionError&) {
      return "failed";
    }
    return response.content;
  };
  struct Case {
    const char* name;
    HttpTlsSettings first, second;
    std::string secondSeen;  // without its session mark: a session of that same identity may be resumed
    std::function<void()> between;
  };
  const Case cases[] = {
      {"same CA", trusting(peers_->Field("root")), trusting(peers_->Field("root")), "r ", {}},
      {"same certificate", presenting("client_cert", "client_key"), presenting("client_cert", "client_key"),
       "r CN=test client", {}},
      {"another certificate", presenting("client_cert", "client_key"), presenting("server_cert", "server_key"),
       "CN=127.0.0.1", {}},
      {"certificate dropped", presenting("client_cert", "client_key"), trusting(peers_->Field("root")), "", {}},
      {"CA that does not trust the server", trusting(peers_->Field("root")), trusting(peers_->Field("client_cert")),
       "failed", {}},
      {"unchecked, then checked", unchecked, trusting(peers_->Field("client_cert")), "failed", {}},
      {"CA file rewritten", trusting(caCopy), trusting(caCopy), "failed",
       [&] { std::filesystem::copy_file(peers_->Field("client_cert"), caCopy, std::filesystem::copy_options::overwrite_existing); }},
      {"CA file rewritten in place, its times put back", trusting(caRestored), trusting(caRestored), "failed",
       [&] { test::RewriteInPlaceWithTimesKept(caRestored, distrustingText); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(seen(c.first), "failed");
    if (c.between) c.between();
    std::string second = seen(c.second);
    if (c.secondSeen.empty() || c.secondSeen.rfind("CN=", 0) == 0) second.erase(0, 2);
    EXPECT_EQ(second, c.secondSeen);
  }
}

TEST_F(HttpNetwork, HeaderTextsWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  struct Case {
    const char* field;
    void (*spoil)(HttpTransfer&, const std::string&);
  };
  const Case cases[] = {
      {"header line", [](HttpTransfer& t, const std::string& bad) { t.headers.push_back("Authorization: Bearer " + bad); }},
      {"user agent", [](HttpTransfer& t, const std::string& bad) { t.userAgent = bad; }},
      {"password",
       [](HttpTransfer& t, const std::string& bad) { t.user = "u", t.password = SecretText(std::string_view(bad)); }},
      {"proxy", [](HttpTransfer& t, const std::string& bad) { t.proxy = "http://u:" + bad + "@127.0.0.1:9/"; }},
  };
  const std::string spoilers[] = {"x\r\nX-Injected: 1", "x\nX-Injected: 1", std::string("x\0y", 3),
                                  "x%0d%0aX-Injected: 1"};
  int before = HandlerConnections();
  for (const Case& c : cases)
    for (const std::string& bad : spoilers) {
      if (std::string(c.field) != "proxy" && bad.find('%') != std::string::npos) continue;  // literal there
      HttpTransfer transfer;
      transfer.url = peers_->Url("handler_port", "echo", "http");
      c.spoil(transfer, bad);
      HttpResponse response;
      try {
        PerformHttp(transfer, response);
        ADD_FAILURE() << c.field << " accepted";
      } catch (const EPelkException& error) {
        std::string message = error.what();
        EXPECT_NE(message.find(c.field), std::string::npos) << message;
        EXPECT_EQ(message.find("Injected"), std::string::npos) << message;  // the value is never shown
      }
    }
  EXPECT_EQ(HandlerConnections() - before, 1);  // only the counting request connected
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
  download::PelkWgetOptions options;
  HttpResponse response;
  struct Case {
    const char* path;
    bool result;
  } cases[] = {{"status/200", true}, {"status/301", true}, {"status/503", true}, {"status/404", false}};
  for (const Case& c : cases)
    EXPECT_EQ(download::PelkWget_Try(peers_->Url("handler_port", c.path, "http"), response, options), c.result)
        << c.path;
  std::string local = dir_ + "/local.txt";
  std::ofstream(local) << "12345";
  EXPECT_FALSE(download::PelkWget_Try("file://" + local, response, options));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentLength, 5);
  EXPECT_FALSE(download::PelkWget_Try("file://" + local + ".missing", response, options));
  EXPECT_EQ(response.status, 404);
}

TEST_F(HttpNetwork, RefusedProxyHandlerMayGoDirect) {
  download::PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.httpProxy = "http://127.0.0.1:1";
  int calls = 0;
  options.onProxyError = [&calls](std::string& proxy) {
    ++calls;
    EXPECT_EQ(proxy, "http://127.0.0.1:1");
    proxy.clear();
  };
  std::string target = dir_ + "/hello.txt";
  EXPECT_TRUE(download::PelkWget(peers_->Url("https_port", "hello.txt"), target, options));
  EXPECT_EQ(calls, 1);
  options.httpProxy = "http://127.0.0.1:" + peers_->Field("proxy_port");
  options.onProxyError = nullptr;
  target = dir_;
  EXPECT_TRUE(download::PelkWget(peers_->Url("https_port", "hello.txt"), target, options));
  EXPECT_EQ(target, dir_ + "/hello.txt");
}

TEST_F(HttpNetwork, NegotiateWithExplicitCredentials) {
  setenv("KRB5_CONFIG", peers_->Field("krb5_config").c_str(), 1);
  setenv("KRB5CCNAME", "MEMORY:rz-negotiate-test", 1);
  HttpRequestOptions options;
  options.onHttpAuthorize =
      MakeNegotiateAuthorizeHandler(peers_->Field("realm"), peers_->Field("user"),
                                    SecretText(peers_->Field("user_password")));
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

TEST_F(HttpNetwork, NegotiateWithTheTicketCache) {
  setenv("KRB5_CONFIG", peers_->Field("krb5_config").c_str(), 1);
  const std::string cache = "FILE:" + dir_ + "/ccache";
  setenv("KRB5CCNAME", cache.c_str(), 1);
  HttpRequestOptions options;
  options.onHttpAuthorize = MakeNegotiateAuthorizeHandler(peers_->Field("realm"), "", SecretText());
  HttpResponse response;
  // No ticket yet: the handler has nothing to offer.
  EXPECT_THROW(SendHttpRequest(response, peers_->Field("negotiate_url"), "GET", nullptr, options), EPelkException);

  std::string kinit = "echo '" + peers_->Field("user_password") + "' | kinit " + peers_->Field("user") + "@" +
                      peers_->Field("realm") + " >/dev/null";
  ASSERT_EQ(std::system(kinit.c_str()), 0);
  SendHttpRequest(response, peers_->Field("negotiate_url"), "GET", nullptr, options);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content, peers_->Field("user") + "@" + peers_->Field("realm"));
}

// Records what a download tells its notification; cancels on its first message when asked.
class RecordingNotification : public ProgressNotification {
 public:
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view, int64_t, int32_t,
                                                        int64_t) override {
    calls.push_back("new " + std::string(title));
    return std::shared_ptr<ProgressNotification>(std::shared_ptr<void>(), this);  // owned by the test
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool value) override { canceled = value; }
  void Progress(int64_t current, int64_t total) override {
    calls.push_back("progress " + std::to_string(current) + "/" + std::to_string(total));
  }
  void ProgressMessage(std::string_view message, int64_t current, int64_t total) override {
    calls.push_back("message " + std::string(message));
    EXPECT_EQ(current, -1);
    EXPECT_EQ(total, -1);
    if (cancelOnMessage) canceled = true;
  }
  void Finish() override { calls.push_back("finish"); }

  size_t Messages() const {
    return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("message ", 0) == 0; });
  }

  std::vector<std::string> calls;
  bool canceled = false;
  bool cancelOnMessage = false;
};

// What `work` writes on standard output, a plain file there (no terminal: 80 columns).
std::string CaptureStdout(const std::function<void()>& work) {
  std::FILE* file = std::tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  std::exception_ptr failure;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string output;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) output += static_cast<char>(c);
  std::fclose(file);
  if (failure) std::rethrow_exception(failure);
  return output;
}

TEST_F(HttpNetwork, NotificationShowsPacedProgressAndTheDoneLine) {
  std::ofstream(peers_->Field("nginx_root") + "/paced.bin") << std::string(96 * 1024, 'p');
  RecordingNotification notification;
  download::PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.notifications = &notification;
  std::string target = dir_ + "/paced.bin";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(download::PelkWget(peers_->Url("https_port", "slow/paced.bin"), target, options));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  ASSERT_GE(notification.calls.size(), 4u);
  EXPECT_EQ(notification.calls.front(), "new Downloading paced.bin");
  // The line is rewritten a few times a second, not once per block; the last report is the end.
  EXPECT_LE(notification.Messages(), 2 + static_cast<size_t>(elapsed.count() / 500));
  const auto& calls = notification.calls;
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"message Downloading paced.bin 96.0 KB done", "progress 100/100", "finish"}));
}

TEST(HttpProgressNotificationProxy, ShowsTheFirstAndLastOfABurstOfBlocks) {
  RecordingNotification notification;
  auto start = std::chrono::steady_clock::now();
  {
    download::HttpProgressNotificationProxy proxy(&notification, "Downloading burst");
    for (int64_t block = 0; block < 1000; ++block) proxy.Report(block * 1024, 1024 * 1024, 2048);
    proxy.Report(1024 * 1024, 1024 * 1024, 2048);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(notification.Messages(), 2 + static_cast<size_t>(elapsed.count() / 500));
  EXPECT_EQ(notification.calls[1], "message Downloading burst 0 B of 1.0 MB (0%) at 2.0 KB/s 0:08:32 left");
  EXPECT_EQ(notification.calls.back(), "finish");
  EXPECT_EQ(notification.calls[notification.calls.size() - 3], "message Downloading burst 1.0 MB done");
}

TEST_F(HttpNetwork, CancelFromTheNotificationStopsTheDownload) {
  std::ofstream(peers_->Field("nginx_root") + "/cancel.bin") << std::string(256 * 1024, 'c');
  RecordingNotification notification;
  notification.cancelOnMessage = true;
  download::PelkWgetOptions options;
  options.serverCABundle = peers_->Field("root");
  options.notifications = &notification;
  std::string target = dir_ + "/cancel.bin";
  try {
    download::PelkWget(peers_->Url("https_port", "slow/cancel.bin"), target, options);
    FAIL() << "the canceled download went on";
  } catch (const download::EDownloadAborted& error) {
    EXPECT_STREQ(error.what(), "Download stopped by the user");
  }
  const auto& calls = notification.calls;
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"finish", "message Download error: Download stopped by the user", "finish"}));
  // Without an expected hash nothing is kept for a later resume.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(HttpNetwork, ConsoleShowsTheDownloadErrorLine) {
  struct Case {
    std::string name, hashHex, expected;
  } cases[] = {
      {"missing.bin", "", "returned status 404"},
      {"hello.txt", std::string(63, 'a'), "Unknown hexa hash " + std::string(63, 'a') + ". Neither md5, sha1 or sha256"},
  };
  for (const Case& c : cases) {
    download::PelkWgetOptions options;
    options.serverCABundle = peers_->Field("root");
    options.hashHex = c.hashHex;
    std::string message;
    std::string output = CaptureStdout([&] {
      std::string target = dir_ + "/" + c.name;
      try {
        download::PelkWget(peers_->Url("https_port", c.name), target, options);
      } catch (const EPelkException& error) {
        message = error.what();
      }
    });
    // An error page follows the first line of the raised message, not on the console.
    std::string firstLine = message.substr(0, message.find('\n'));
    EXPECT_NE(firstLine.find(c.expected), std::string::npos) << firstLine;
    EXPECT_EQ(output, "Downloading " + c.name + ": " + std::string(78, ' ') + "\rDownload error: " + firstLine + "\r");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST(InitHttpTlsContext, CertificateRule) {
  // Plain http meets no TLS, but keeps the rule for the https a redirect may lead to.
  for (const char* rule : {"0", "/x.pem", "1", ""}) {
    auto plain = InitHttpTlsContext("http://h/", rule, "c.pem", "k.pem", nullptr, "");
    ASSERT_TRUE(plain) << rule;
    EXPECT_FALSE(plain->enabled);
    EXPECT_EQ(plain->ignoreCertificateErrors, rule == std::string_view("0")) << rule;
    EXPECT_EQ(plain->caFile, rule == std::string_view("/x.pem") ? "/x.pem" : "") << rule;
    EXPECT_EQ(plain->clientCertificateFile, "");
  }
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
}  // namespace rz::http
