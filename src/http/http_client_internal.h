// What the transfer engine's two ways of talking to a server share: the per-transfer state the
// TLS context callback reads, and the helpers that set libcurl's options. Only the engine's own
// files include it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exit_phase.h"
#include "common/file_pair.h"
#include "common/fork_safety.h"
#include "common/net/arrival_deadline.h"
#include "common/net/send_queue.h"
#include "crypto/openssl_fork.h"
#include "http/http_client.h"
#include "http/tls_session_shares.h"
#include "http/transfer_socket.h"

namespace rz::http::engine {

// A name lookup still under way on a thread of libcurl's is left to end on its own, never joined:
// what ends a transfer early (a caller's stop, a thread's unwind, a forked child, which has no such
// thread) then waits for no name server, and neither does a fork waiting for the OpenSSL work
// around it.
inline void LeaveLookupRunning(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
#else
  (void)handle;
#endif
}

// The cleanup frees the TLS state of the handle's connections, OpenSSL work that a fork waits for
// (crypto/openssl_fork.h), and nothing in it waits: the sockets of its TLS connections do not
// block, a plain one sends nothing as it closes, and a name lookup runs on a thread of libcurl's
// only inside a transfer, which joins it before it returns, or is left running.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const {
    ParkIfExiting();  // the cleanup ends the handle's connections in the engine: see common/exit_phase.h
    LeaveLookupRunning(handle);
    crypto::OpenSslWork work;
    curl_easy_cleanup(handle);
  }
};

// The state callbacks share during one perform.
struct TransferState {
  const HttpTransfer* transfer = nullptr;
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  HttpResult result;
  std::exception_ptr failure;
  std::string caFile;  // the trust store to verify with; "" when nothing is verified
  // The client certificate and key as read together once before the transfer (the certificate
  // also names the TLS sessions the transfer may resume), or why they could not be read; none
  // when the transfer presents no client certificate.
  std::optional<FilePairRead> clientPair;
  std::string tlsError;
  bool badKeyPassword = false;
  int currentStatus = 0;
  bool sinkStarted = false;
  bool sinking = false;
  int64_t bodySent = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The overall deadline of a transfer with a floor rate, one for the whole call (its redirects
  // and the retry after a 401 too): each exchange credits it with the bytes it moved. Null: none.
  ArrivalDeadline* deadline = nullptr;
  int64_t receivedCredited = 0;  // reply body bytes of this exchange the deadline has counted
  // What has moved either way (body bytes sent, header and body bytes received) and when it last
  // moved: once the request is under way (connected, through a proxy's tunnel too), the time-out
  // bounds every silence but one a proxy may cause (see RequireMovingWithinTimeout).
  bool requestUnderWay = false;
  bool proxyMayHoldBody = false;
  int64_t headerBytes = 0;
  int64_t moved = 0;
  std::chrono::steady_clock::time_point lastMoved = started;
  // The sockets the transfer may run on (see TransferSocket::Follow), the one it runs on, and what
  // the server has taken of the body sent on it: the body counts as moved as the server takes it.
  std::vector<curl_socket_t> sockets;
  TransferSocket bodySocket;
  RequestIntake bodyIntake;
  // What the progress hook was last told, and when.
  int64_t reportedReceived = -1;
  int64_t reportedTotal = -1;
  std::chrono::steady_clock::time_point reportedAt = started;

  // Inherited in a forked child: the transfer is the parent's, and the child's next callback
  // ends it (see common/fork_safety.h).
  ForkStamp madeIn;

  void Fail() noexcept {
    if (!failure) failure = std::current_exception();
  }
};

// Sets one option; a refusal raises with the option's name instead of leaving the transfer
// quietly different from what was asked (a CA file, a time-out, a protocol restriction).
template <class Value>
void SetOption(CURL* curl, CURLoption option, Value value) {
  CURLcode code = curl_easy_setopt(curl, option, value);
  if (code == CURLE_OK) return;
  const curl_easyoption* described = curl_easy_option_by_id(option);
  throw EHttpConnectionError(std::string("Unable to set the HTTP option ") +
                             (described ? described->name : std::to_string(option).c_str()) + ": " +
                             curl_easy_strerror(code));
}

// A new libcurl handle, libcurl set up first when it is not yet; null when none can be made.
CURL* NewEasyHandle();
// A new multi handle likewise (see TransferDriver).
CURLM* NewMultiHandle();

bool HasOverallDeadline(const HttpTransfer& transfer);

// Refuses caller texts that would end up as header lines with a line break or a NUL in them.
void RequireSafeHeaderTexts(const HttpTransfer& transfer);

// The TLS options a kept handle keeps while the settings stay the same.
void SetTlsOptions(CURL* curl, const HttpTlsSettings& tls);

// What the TLS context callback of this transfer reads, asked again for each transfer so that a
// changed system bundle or client certificate is seen; gives what the sessions of this transfer
// are filed under.
TlsSessionIdentity SetTlsState(CURL* curl, const HttpTlsSettings& tls, TransferState& state);

}  // namespace rz::http::engine
