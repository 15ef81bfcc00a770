// The one transfer engine of the HTTP helpers, over libcurl: HTTP/1.1, TLS set up by us, CONNECT
// proxies, our own authorize loop, progress with cancellation and bandwidth limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions.h"
#include "common/net/arrival_deadline.h"
#include "http/http_body.h"
#include "http/http_handlers.h"
#include "http/http_response.h"

namespace rz::http {

// A text that may go into a header line: no CR or LF (which would start a line of the sender's
// choosing) and no NUL (which would cut it short).
bool IsHeaderSafe(std::string_view text);

// The most of a reply body a transfer holds in memory unless its caller sets another bound: a
// server that streams without end must not take the process's memory. Bodies given to a sink
// (downloads into a file) are not held and not bounded by it.
inline constexpr size_t kDefaultReplyLimit = size_t{16} << 20;

// The slowest average a transfer with an overall deadline may keep (see floorBytesPerSecond).
inline constexpr int64_t kDefaultFloorBytesPerSecond = kSlowestLinkBytesPerSecond;

// The TLS side of one connection.
struct HttpTlsSettings {
  bool enabled = false;                  // false for plain http
  bool ignoreCertificateErrors = false;  // the server certificate is not verified at all
  std::string caFile;                    // trusted CAs; empty: the system bundle
  std::string hostName;                  // the host the server certificate must name
  std::string pinnedPublicKey;           // "sha256//<base64>": the server's key must be this one
  std::string clientCertificateFile;     // both set, or no client certificate
  std::string clientKeyFile;
  std::shared_ptr<const KeyPasswordHandler> onGetPrivateKeyPassword;

  bool operator==(const HttpTlsSettings&) const = default;
};

// Receives the body of a successful reply (2xx) as it streams in.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Before the first block of a 2xx reply's body (or at its end when the body is empty).
  virtual void Start(int status) = 0;
  virtual void Write(const char* data, size_t size) = 0;
};

struct HttpTransfer {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string_view body;             // sent for POST, PUT and DELETE; resent as is on a second try
  HttpBodySource* bodySource = nullptr;  // in place of `body`: read while sending, rewound for a second try
  std::string contentType;           // of the body
  std::string user;                  // Basic authentication when not empty
  SecretText password;
  std::string proxy;                 // empty: direct, whatever the environment says
  // Connect time-out, and the longest silence once the request is under way (a body being sent
  // counts as moving, also while the server still takes it from the send buffer; a silent server
  // after it does not).
  int timeoutMs = 0;
  // With a time-out and a rate, the whole call (a slow trickle too, its redirects and the retry after
  // a 401) must end within timeoutMs plus the time the body bytes that moved either way take at that
  // rate (see ArrivalDeadline): a steady upload earns its time as a download does, its bytes counted
  // as the server takes them (see RequestIntake), and a slow hop leaves the next one its time. Past
  // it the transfer fails as timed out. A size the server announces gives it no time. Zero: no
  // overall deadline. On a kept connection: the whole exchange ends within timeoutMs, and this rate
  // extends it likewise.
  int64_t floorBytesPerSecond = 0;
  int maxRedirects = 4;              // followed by Perform under the rule of http_redirect.h
  std::string userAgent;
  bool acceptGzip = false;
  HttpTlsSettings tls;
  std::shared_ptr<const AuthorizeHandler> onAuthorize;  // asked once on a 401
  HttpBodySink* sink = nullptr;      // 2xx bodies go here; other bodies go to the response
  size_t errorBodyLimit = std::numeric_limits<size_t>::max();  // kept of a body that is not sunk
  // A body that is not sunk and grows past this raises EHttpConnectionError (marked ReplyTooLarge).
  // Finite by default: every body held in memory has a bound, whether or not its caller chose one.
  size_t replyLimit = kDefaultReplyLimit;
  bool tcpKeepAlive = false;
  int64_t maxBytesPerSecond = 0;
  bool wantFileTime = false;
  // received (this transfer), total (announced, resumed part included), bytes per second; called
  // when they change, and about once a second while they do not (0 and -1 while a server keeps
  // the body that is kept waiting), so that a hook can stop a transfer whose server is silent.
  // May throw: the transfer stops and the exception reaches the caller.
  std::function<void(int64_t received, int64_t total, int64_t speed)> onProgress;
  int64_t resumeOffset = 0;          // bytes already in the file: progress of a 206 reply counts from here
};

struct HttpResult {
  int64_t fileTime = -1;  // Last-Modified, seconds since 1970, when asked and sent
  int64_t received = 0;   // body bytes of this transfer
};

// A transfer that obtained no complete reply (refused, time-out, TLS, proxy, cut).
class EHttpConnectionError : public EPelkException {
 public:
  // Where in the exchange a transfer failed.
  enum class Stage : uint8_t {
    Connecting,  // no request left: refused, unresolved, TLS or proxy set-up failed
    Exchange,    // the request went (part of it at least) and the reply broke off
    TimedOut,    // the request went and no reply came in time; on a kept connection, also a
                 // connection that was not set up in time
    ReplyTooLarge,
  };
  EHttpConnectionError(std::string message, bool proxyRefused = false, bool badKeyPassword = false,
                       Stage stage = Stage::Connecting)
      : EPelkException(std::move(message)), proxyRefused_(proxyRefused), badKeyPassword_(badKeyPassword), stage_(stage) {}
  bool ProxyRefused() const noexcept { return proxyRefused_; }
  bool BadKeyPassword() const noexcept { return badKeyPassword_; }
  Stage GetStage() const noexcept { return stage_; }

 private:
  bool proxyRefused_;
  bool badKeyPassword_;
  Stage stage_;
};

// What a connect-only visit to a server saw: the certificates it sent (PEM, leaf first).
struct PeerChainCapture {
  std::vector<std::string> pemCertificates;
  bool connected = false;  // a TCP connection was made (a TLS or proxy failure may follow)
  std::string error;       // empty on success
};

// The one transfer engine: every libcurl handle of the module is made and set here. An HttpClient
// keeps its handle, and with it its open connections, TLS sessions and resolved names, from one
// transfer to the next: the transfers of one client object go over one connection while the
// server keeps it open. A transfer that repeats the previous one's connection settings sets only
// what belongs to its own request (URL, method, body, headers): the per-call path of a client
// that sends many small requests stays short. Not for two threads at once: its owner serialises
// its use.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange (and the second one of the authorize loop), follows up to
  // maxRedirects redirects under the rule of http_redirect.h, and fills `response` with the last
  // reply (status, headers, content type, body when no sink took it; the URL and method asked). HTTP statuses never
  // raise; transport failures raise EHttpConnectionError; an exception thrown by a handler or the
  // sink is re-raised after libcurl has returned. Header texts holding CR, LF or NUL raise before
  // anything is sent.
  HttpResult Perform(const HttpTransfer& transfer, HttpResponse& response);

  // One exchange on a connection this client holds open itself, for a service on this machine
  // that answers many small requests: libcurl connects and sets up TLS, the request leaves in one
  // write, and the reply is read with one wait per arrival by a bounded reader. The transfer's
  // method, URL, headers, body, content type, time-out, TLS settings and reply limit apply;
  // nothing else does (a transfer asking for a proxy, credentials, a sink, a body source, an
  // authorize handler, progress, compression, a speed limit or the file time raises). No
  // redirect is followed. A kept connection the server dropped before replying is opened again
  // once; "Connection: close" and a body ended by the close are honoured.
  HttpResult PerformOnKeptConnection(const HttpTransfer& transfer, HttpResponse& response);

  // Connects to scheme://host:port/ (TLS for https, certificates not verified, through a CONNECT
  // tunnel of `proxy` when not empty), keeps the certificates the server sent and sends no request.
  PeerChainCapture CapturePeerChain(const std::string& target, const std::string& proxy, long timeoutMs);

 private:
  // When a call started, and its overall deadline (null: none), which its every exchange counts
  // towards.
  struct CallClock {
    std::chrono::steady_clock::time_point started;
    ArrivalDeadline* deadline;
  };
  // One exchange, and a second one when the authorize handler asks for it after a 401.
  HttpResult PerformAuthorized(const HttpTransfer& transfer, HttpResponse& response, const CallClock& clock);

  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One exchange on a client of its own (see HttpClient::Perform).
HttpResult PerformHttp(const HttpTransfer& transfer, HttpResponse& response);

// "<proxy>/", as proxy-refused messages name the proxy.
std::string AddTrailingSlash(std::string_view url);

}  // namespace rz::http
