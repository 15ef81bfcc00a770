// Requests written and replies read by us on a connection libcurl opened and keeps, with bounded reads and deadlines.
#include "http/http_kept_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/exit_phase.h"
#include "common/net/arrival_deadline.h"
#include "common/net/send_queue.h"
#include "common/net/wait_time.h"
#include "common/text/ascii.h"
#include "http/http_reply_reader.h"
#include "http/http_url.h"

namespace rz::http::engine {

namespace {

constexpr size_t kKeptReadSize = 256 * 1024;
// A body up to this size leaves in the request's one write; a larger one follows the head.
constexpr size_t kCoalescedBodyLimit = 256 * 1024;

void RequireKeptExchangeFits(const HttpTransfer& transfer) {
  if (!transfer.proxy.empty() || !transfer.user.empty() || !transfer.password.empty() || transfer.sink ||
      transfer.bodySource || (transfer.onAuthorize && *transfer.onAuthorize) || transfer.onProgress ||
      transfer.acceptGzip || transfer.maxBytesPerSecond > 0 || transfer.wantFileTime)
    throw EPelkException("A kept-connection exchange takes no proxy, credentials, sink, body source, authorize "
                         "handler, progress, compression, speed limit or file time");
}

// The request line's target and the host name go on the wire as they are: a blank or a control
// character would end the line where the caller did not mean it to.
void RequireWireSafe(std::string_view text, const char* what) {
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) throw EPelkException(std::string("The HTTP ") + what + " holds a blank or a control character");
}

// A request that says "Connection: close" ends its connection, whatever the reply says.
bool AsksToClose(const HttpTransfer& transfer) {
  for (const std::string& line : transfer.headers) {
    std::string_view text(line);
    if (text.size() > 11 && SameTextAscii(text.substr(0, 11), "Connection:") &&
        SameTextAscii(TrimAscii(text.substr(11)), "close"))
      return true;
  }
  return false;
}

bool SendsBody(const HttpTransfer& transfer) {
  if (transfer.method == "GET" || transfer.method == "HEAD") return false;
  return transfer.method == "POST" || !transfer.body.empty();
}

// The request's head (and its body, when small) as written to the connection.
std::string KeptRequestBytes(const HttpTransfer& transfer, const ParsedUrl& url) {
  std::string target = url.PathAndQuery();
  RequireWireSafe(target, "target");
  RequireWireSafe(url.host, "host");
  bool sendsBody = SendsBody(transfer);
  bool coalesce = sendsBody && transfer.body.size() <= kCoalescedBodyLimit;
  std::string request;
  request.reserve(256 + target.size() + (coalesce ? transfer.body.size() : 0));
  request.append(transfer.method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  bool literal6 = url.host.find(':') != std::string::npos;
  request.append(literal6 ? "[" : "").append(url.host).append(literal6 ? "]" : "");
  if (url.port != (url.IsHttps() ? "443" : "80")) request.append(":").append(url.port);
  request.append("\r\nAccept: */*\r\n");
  if (!transfer.userAgent.empty()) request.append("User-Agent: ").append(transfer.userAgent).append("\r\n");
  for (const std::string& line : transfer.headers)
    if (!line.empty() && line.back() != ':') request.append(line).append("\r\n");  // "Name:" drops a header
  if (sendsBody) {
    if (!transfer.contentType.empty()) request.append("Content-Type: ").append(transfer.contentType).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(transfer.body.size())).append("\r\n");
  }
  request.append("\r\n");
  if (coalesce) request.append(transfer.body);
  return request;
}

// Why a kept exchange gave no reply; `retryable` when the connection was dropped before a byte of
// the reply came (the server's idle close races the request), which a new connection mends.
struct KeptDrop {
  EHttpConnectionError error;
  bool retryable;
};

[[noreturn]] void RaiseTimeout(const HttpTransfer& transfer) {
  throw EHttpConnectionError(RedactUrl(transfer.url) + ": No reply within " + std::to_string(transfer.timeoutMs) + " ms",
                             false, false, EHttpConnectionError::Stage::TimedOut);
}

// The deadline of one exchange; nothing without a time-out.
using ExchangeDeadline = std::optional<ArrivalDeadline>;

void RequireBeforeDeadline(const ExchangeDeadline& deadline, const HttpTransfer& transfer) {
  if (deadline && deadline->Passed(ArrivalDeadline::Clock::now())) RaiseTimeout(transfer);
}

// A wait that ran out: what the server took meanwhile counts before the deadline is checked.
// The request earns time as the server takes it (see RequestIntake), also while the reply is
// awaited: the server cannot answer before it has the whole body, and a body still leaving is no
// silence of its.
void Credit(ExchangeDeadline& deadline, RequestIntake& intake) {
  if (deadline) intake.Credit(*deadline, ArrivalDeadline::Clock::now());
}

void RequireBeforeDeadline(ExchangeDeadline& deadline, RequestIntake& intake, const HttpTransfer& transfer) {
  Credit(deadline, intake);
  RequireBeforeDeadline(deadline, transfer);
}

// Over TLS: waits for the socket, at most until the exchange's deadline.
void WaitForSocket(curl_socket_t socket, short events, const HttpTransfer& transfer, ExchangeDeadline& deadline,
                   RequestIntake& intake) {
  pollfd wanted{socket, events, 0};
  for (;;) {
    const int ready = poll(&wanted, 1, deadline ? WaitMsUntil(deadline->When()) : -1);
    ParkIfExiting();  // see common/exit_phase.h
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR)
      throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + std::strerror(errno), false, false,
                                 EHttpConnectionError::Stage::Exchange);
    RequireBeforeDeadline(deadline, intake, transfer);
  }
}

// A plain connection waits inside its blocking reads and writes: near the deadline the socket's
// time-out shrinks to the time left, so that no read outlasts the exchange. Set only when it
// changes: an exchange that starts and ends well within its time costs no extra call.
void LimitSocketWait(KeptConnection& connection, const ExchangeDeadline& deadline, const HttpTransfer& transfer) {
  if (!deadline) return;
  const int left = WaitMsUntil(deadline->When());
  if (left == 0) RaiseTimeout(transfer);
  const int wait = std::min(left, connection.timeoutMs);
  if (wait == connection.socketWaitMs) return;
  const timeval limit{wait / 1000, (wait % 1000) * 1000};
  if (setsockopt(connection.socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(connection.socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + std::strerror(errno), false, false,
                               EHttpConnectionError::Stage::Exchange);
  connection.socketWaitMs = wait;
}

// A plain connection waits for its reply inside the read itself: the socket blocks, with the
// time-out set on it, so that an exchange costs one write and one read and no separate wait,
// which on this path is most of what the client adds to the server's own time. libcurl only
// reads and writes through this socket from now on, and takes EAGAIN (a time-out) as "again".
void BlockWithTimeouts(curl_socket_t socket, const HttpTransfer& transfer) {
  const int timeoutMs = std::max(transfer.timeoutMs, 0);  // none given: no limit, as for the wait
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
      setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0 ||
      setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + std::strerror(errno));
}

[[noreturn]] void RaiseDrop(const HttpTransfer& transfer, const std::string& text, bool retryable) {
  throw KeptDrop{EHttpConnectionError(RedactUrl(transfer.url) + ": " + text, false, false,
                                      EHttpConnectionError::Stage::Exchange),
                 retryable};
}

void OpenKeptConnection(KeptConnection& connection, const HttpTransfer& transfer, std::string origin) {
  connection.curl.reset(NewEasyHandle());
  if (!connection.curl) throw EHttpConnectionError("Unable to create an HTTP client");
  CURL* curl = connection.curl.get();
  TransferState state;  // what the TLS context callback reads while libcurl connects
  HttpResponse unused;
  state.transfer = &transfer;
  state.handle = curl;
  state.response = &unused;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOption(curl, CURLOPT_URL, EncodeUrlForWire(transfer.url).c_str());  // only its origin is used
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_PROXY, "");
  SetOption(curl, CURLOPT_CONNECT_ONLY, 1L);
  if (transfer.timeoutMs > 0) SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeoutMs));
  if (transfer.tls.enabled) {
    SetTlsOptions(curl, transfer.tls);
    connection.share = GetTlsSessionShare(SetTlsState(curl, transfer.tls, state));
    SetOption(curl, CURLOPT_SHARE, connection.share->Get());
  }
  CURLcode code = curl_easy_perform(curl);
  ParkIfExiting();  // back from the connection's waits: see common/exit_phase.h
  SetOption(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  // Nothing calls back once connected; the state of this frame must not be reached later.
  if (transfer.tls.enabled) SetOption(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(nullptr));
  if (state.failure) std::rethrow_exception(state.failure);
  if (code != CURLE_OK) {
    if (state.badKeyPassword) throw EHttpConnectionError(state.tlsError, false, true);
    std::string text = state.tlsError.empty() ? (errorBuffer[0] ? errorBuffer : curl_easy_strerror(code)) : state.tlsError;
    // A service that accepts and then stays silent (a hung TLS handshake) took the whole time-out.
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + text, false, false,
                               code == CURLE_OPERATION_TIMEDOUT ? EHttpConnectionError::Stage::TimedOut
                                                                : EHttpConnectionError::Stage::Connecting);
  }
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &connection.socket) != CURLE_OK ||
      connection.socket == CURL_SOCKET_BAD)
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": No connection");
  if (!transfer.tls.enabled) BlockWithTimeouts(connection.socket, transfer);
  connection.origin = std::move(origin);
  connection.timeoutMs = transfer.timeoutMs;
  connection.socketWaitMs = std::max(transfer.timeoutMs, 0);
  connection.tls = transfer.tls;
  if (!connection.buffer) connection.buffer = std::make_unique_for_overwrite<char[]>(kKeptReadSize);
}

// A blocking read or write on a plain connection ends with "again" when the socket's time-out
// ran out, and also when a signal came first: only the deadline tells a time-out. What the server
// takes earns time as what it sends does: a slow but steady upload is not cut at the time-out.
void SendOnKeptConnection(KeptConnection& connection, std::string_view data, const HttpTransfer& transfer,
                          ExchangeDeadline& deadline, RequestIntake& intake) {
  while (!data.empty()) {
    size_t sent = 0;
    if (!transfer.tls.enabled) LimitSocketWait(connection, deadline, transfer);
    ParkIfExiting();  // the entry of a step into the transfer engine: see common/exit_phase.h
    CURLcode code = curl_easy_send(connection.curl.get(), data.data(), data.size(), &sent);
    if (code == CURLE_AGAIN) {
      if (transfer.tls.enabled) WaitForSocket(connection.socket, POLLOUT, transfer, deadline, intake);
      else RequireBeforeDeadline(deadline, intake, transfer);
      continue;
    }
    if (code != CURLE_OK) RaiseDrop(transfer, curl_easy_strerror(code), connection.used);
    intake.Wrote(static_cast<int64_t>(sent));
    Credit(deadline, intake);
    data.remove_prefix(sent);
  }
}

// Reads until the reply is complete; gives whether the connection may carry another request.
bool ReadFromKeptConnection(KeptConnection& connection, HttpReplyReader& reader, const HttpTransfer& transfer,
                            ExchangeDeadline& deadline, RequestIntake& intake) {
  // A plain socket blocks in the read itself. Over TLS a record may already sit decrypted in
  // OpenSSL, so the read comes first and the wait only when it finds nothing.
  bool extraBytes = false;
  while (!reader.Complete()) {
    size_t got = 0;
    if (!transfer.tls.enabled) LimitSocketWait(connection, deadline, transfer);
    ParkIfExiting();  // the entry of a step into the transfer engine: see common/exit_phase.h
    CURLcode code = curl_easy_recv(connection.curl.get(), connection.buffer.get(), kKeptReadSize, &got);
    if (code == CURLE_AGAIN) {
      if (transfer.tls.enabled) WaitForSocket(connection.socket, POLLIN, transfer, deadline, intake);
      else RequireBeforeDeadline(deadline, intake, transfer);
      continue;
    }
    if (code != CURLE_OK) RaiseDrop(transfer, curl_easy_strerror(code), connection.used && !reader.Started());
    if (got == 0) {
      if (!reader.Started()) RaiseDrop(transfer, "The server closed the connection without a reply", connection.used);
      reader.FeedEnd();
      return false;
    }
    // Bytes after the reply were never asked for: the connection is out of step and goes.
    extraBytes = reader.Feed(connection.buffer.get(), got) < got;
    if (deadline) {
      const auto now = ArrivalDeadline::Clock::now();
      deadline->Arrived(static_cast<int64_t>(got), now);
      // A reply trickled over many reads is checked here as well: a TLS read may find a record
      // ready each time and never wait.
      if (!reader.Complete() && deadline->Passed(now)) RaiseTimeout(transfer);
    }
  }
  return reader.KeepsConnection() && !extraBytes;
}

}  // namespace

HttpResult PerformKeptExchange(std::optional<KeptConnection>& connection, const HttpTransfer& transfer,
                               HttpResponse& response) {
  RequireSafeHeaderTexts(transfer);
  RequireKeptExchangeFits(transfer);
  std::optional<ParsedUrl> url = ParseHttpUrl(transfer.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->IsHttps() != transfer.tls.enabled)
    throw EPelkException("Not an http or https URL matching its TLS settings: " + RedactUrl(transfer.url));
  std::string request = KeptRequestBytes(transfer, *url);
  std::string_view laterBody = SendsBody(transfer) && transfer.body.size() > kCoalescedBodyLimit ? transfer.body : "";
  std::string origin = url->Origin();
  for (int attempt = 0;; ++attempt) {
    if (connection && (connection->origin != origin || connection->timeoutMs != transfer.timeoutMs ||
                       !(connection->tls == transfer.tls)))
      connection.reset();
    ExchangeDeadline deadline;
    if (transfer.timeoutMs > 0) deadline.emplace(transfer.timeoutMs, transfer.floorBytesPerSecond);
    try {
      if (!connection) OpenKeptConnection(connection.emplace(), transfer, origin);
      response.Clear();
      response.method = transfer.method;
      response.url = transfer.url;
      response.replyUrl = transfer.url;
      HttpReplyReader reader(response, transfer.method == "HEAD", HttpReplyLimits{.bodyBytes = std::min(transfer.replyLimit, HttpReplyLimits{}.bodyBytes)});
      RequestIntake intake(connection->socket);
      SendOnKeptConnection(*connection, request, transfer, deadline, intake);
      SendOnKeptConnection(*connection, laterBody, transfer, deadline, intake);
      bool keeps = ReadFromKeptConnection(*connection, reader, transfer, deadline, intake);
      connection->used = true;
      if (!keeps || AsksToClose(transfer)) connection.reset();
      HttpResult result;
      result.received = static_cast<int64_t>(response.content.size());
      return result;
    } catch (const KeptDrop& drop) {
      connection.reset();
      if (!drop.retryable || attempt > 0) throw drop.error;
    } catch (...) {
      connection.reset();  // a connection left half way through an exchange cannot carry another
      throw;
    }
  }
}

}  // namespace rz::http::engine
