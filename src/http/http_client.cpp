// The libcurl transfer engine. Every callback returns a code and never lets an exception through
// libcurl's C frames: failures are kept and raised once curl_easy_perform has returned.
#include "http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "common/exception_message.h"
#include "common/files.h"
#include "common/exit_phase.h"
#include "common/forced_unwind.h"
#include "common/fork_safety.h"
#include "common/no_destructor.h"
#include "common/secret_text.h"
#include "common/text/ascii.h"
#include "crypto/ca_store_cache.h"
#include "crypto/certificate_chain_pem.h"
#include "crypto/crypt_cert.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"
#include "http/ca_bundle.h"
#include "http/http_client_internal.h"
#include "http/http_kept_exchange.h"
#include "http/http_redirect.h"
#include "http/http_reply_reader.h"
#include "http/http_url.h"
#include "http/tls_session_shares.h"
#include "http/transfer_driver.h"

namespace rz::http {

using namespace engine;

bool IsHeaderSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

// libcurl's one-time set-up runs under a ForkSafeOnce, and curl_easy_init, which takes the same
// process-wide lock of libcurl's, under a lock fork() waits for: a child never finds libcurl's
// lock held by a thread it does not have, on which it would spin for ever (see
// common/fork_safety.h). Made when the module loads, so that no fork finds them half made.
NoDestructor<ForkSafeOnce> curlSetUp;
NoDestructor<ForkSafeMutex> curlEasyInitLock(AtFork::Wait);

// A set-up that failed is tried again by the next handle; curl_easy_init tries it too.
void SetUpLibcurl() {
  curlSetUp->Call([] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw EHttpConnectionError("Unable to set up libcurl");
  });
}

// libcurl's default for one handle: the most idle connections a client keeps open.
constexpr long kKeptConnections = 5;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string OpenSslErrorText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

bool SunkStatus(int status) { return status == 200 || status == 204 || status == 206; }

// Puts a socket that leads nowhere in place of `socket` in this process: what libcurl then reads,
// sends or closes on that number stays here. The parent's connection is untouched (no TLS close,
// no shutdown), and the number is not free for a file that libcurl would then close.
void ReplaceWithDeadEnd(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    close(socket);  // with no descriptor to spare, a closed number is the next best dead end
    return;
  }
  close(ends[1]);
  if (dup3(ends[0], socket, O_CLOEXEC) < 0) close(socket);
  close(ends[0]);
}

// Ends, in a forked child, the transfer that was under way when the process forked: it is the
// parent's, on the parent's connection. Its sockets become dead ends before libcurl gets control
// back and cleans up, and the transfer fails with a clear error unless the callback already
// raised (a SystemExit from the caller's hook stays what it was).
void LeaveInheritedTransfer(TransferState& state) noexcept {
  curl_socket_t active = CURL_SOCKET_BAD;
  if (state.handle && curl_easy_getinfo(state.handle, CURLINFO_ACTIVESOCKET, &active) == CURLE_OK)
    ReplaceWithDeadEnd(active);
  for (curl_socket_t socket : state.sockets)
    if (socket != active) ReplaceWithDeadEnd(socket);
  state.sockets.clear();
  if (state.handle) LeaveLookupRunning(state.handle);
  if (state.failure) return;
  // Made and kept through a throw, so that a want of memory on the way is what is kept instead.
  CatchAllButForcedUnwind(
      [&] {
        throw EHttpConnectionError(
            RedactUrl(state.transfer->url) + ": the transfer belongs to the process this one was forked from", false,
            false, EHttpConnectionError::Stage::Exchange);
      },
      [&state] { state.Fail(); });
}

// Runs a libcurl callback's work: a failure is kept (raised once curl_easy_perform has returned)
// and `failed` tells libcurl to stop; the unwind that ends the thread passes on. A transfer a
// forked child inherited (the hook it called may have forked) stops here too.
template <class Result, class Work>
Result CallbackGuarded(TransferState& state, Result failed, Work&& work) {
  Result result = CatchAllButForcedUnwind([&]() -> Result { return work(); },
                                          [&]() -> Result {
                                            state.Fail();
                                            return failed;
                                          });
  if (!state.madeIn.Inherited()) return result;
  LeaveInheritedTransfer(state);
  return failed;
}

// Loads the client certificate and key into libcurl's SSL_CTX ourselves, so that the key's
// password comes from our handler and a wrong one is known for what it is.
CURLcode SslContextCallback(CURL*, void* sslContext, void* userData) {
  auto* state = static_cast<TransferState*>(userData);
  const HttpTlsSettings& tls = state->transfer->tls;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // libcurl turns TLS 1.2 session tickets off; servers that keep no session cache (the common
  // case) resume only through a ticket.
  SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
  return CallbackGuarded<CURLcode>(*state, CURLE_ABORTED_BY_CALLBACK, [&] {
    // Read before the hold: a fork waits for the store's parse (the cache holds it), not the file.
    X509_STORE* store = nullptr;
    if (!state->caFile.empty()) {
      try {
        store = crypto::GetCachedCAStore(state->caFile);
      } catch (const EPelkException& error) {
        state->tlsError = std::string("Unable to use the CA file: ").append(MessageOf(error));
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    crypto::OpenSslWork work;  // a fork waits for it: see crypto/openssl_fork.h
    if (store) SSL_CTX_set_cert_store(context, store);  // takes over our reference
    if (!state->clientPair) return CURLE_OK;
    const FilePairRead& pair = *state->clientPair;
    ERR_clear_error();
    if (!pair.firstError.empty()) {
      state->tlsError = "Unable to load the client certificate " + tls.clientCertificateFile + ": " + pair.firstError;
      return CURLE_SSL_CERTPROBLEM;
    }
    if (const std::string why = crypto::UseCertificateChain(context, pair.first); !why.empty()) {
      state->tlsError = "Unable to load the client certificate " + tls.clientCertificateFile + ": " + why;
      return CURLE_SSL_CERTPROBLEM;
    }
    if (!pair.secondError.empty()) {
      state->tlsError = "Unable to read the client key " + tls.clientKeyFile + ": " + pair.secondError;
      return CURLE_SSL_CERTPROBLEM;
    }
    crypto::PrivateKeyRead read = crypto::ReadPrivateKey(pair.second.str(), [&tls] {
      crypto::OutsideOpenSslWork callingOut;  // the handler may call into Python
      const auto& handler = tls.onGetPrivateKeyPassword;
      return handler && *handler ? (*handler)(tls.clientCertificateFile) : SecretText();
    });
    if (read.badPassword) {
      state->badKeyPassword = true;
      // The text callers have always matched a wrong key password by.
      state->tlsError = "Unable to decrypt the client key " + tls.clientKeyFile + ": EVP_DecryptFinal_ex:bad decrypt";
      return CURLE_SSL_CERTPROBLEM;
    }
    if (!read.key) {
      state->tlsError = "Unable to read the client key " + tls.clientKeyFile + ": " + read.error;
      return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(context, read.key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
      state->tlsError = "The client key " + tls.clientKeyFile + " does not match the certificate: " + OpenSslErrorText();
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  });
}

void StartSinkOnce(TransferState& state) {
  if (state.sinkStarted) return;
  state.sinkStarted = true;
  state.sinking = state.transfer->sink && SunkStatus(state.currentStatus);
  if (state.sinking) state.transfer->sink->Start(state.currentStatus);
}

size_t WriteCallback(char* data, size_t size, size_t count, void* userData) {
  ParkIfExiting();  // back from a network wait: see common/exit_phase.h
  auto* state = static_cast<TransferState*>(userData);
  size_t length = size * count;
  return CallbackGuarded<size_t>(*state, CURL_WRITEFUNC_ERROR, [&] {
    StartSinkOnce(*state);
    state->result.received += static_cast<int64_t>(length);
    if (state->sinking) {
      state->transfer->sink->Write(data, length);
    } else {
      std::string& content = state->response->content;
      if (content.size() + length > state->transfer->replyLimit)
        throw EHttpConnectionError("The reply is larger than " + std::to_string(state->transfer->replyLimit) + " bytes",
                                   false, false, EHttpConnectionError::Stage::ReplyTooLarge);
      size_t room = state->transfer->errorBodyLimit - std::min(content.size(), state->transfer->errorBodyLimit);
      content.append(data, std::min(length, room));
    }
    return length;
  });
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* userData) {
  auto* state = static_cast<TransferState*>(userData);
  size_t length = size * count;
  return CallbackGuarded<size_t>(*state, 0, [&] {
    state->headerBytes += static_cast<int64_t>(length);
    std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
      // A new reply (after a redirect, a 100 Continue or a proxy's CONNECT answer): only the
      // final reply's headers are kept.
      state->response->headers.clear();
      size_t space = line.find(' ');
      state->currentStatus = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
    else if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty()) {
      state->response->headers.append(line);
      state->response->headers += '\n';
    }
    return length;
  });
}

// The server said nothing for the time-out.
[[noreturn]] void RaiseSilence(const HttpTransfer& transfer) {
  throw EHttpConnectionError(RedactUrl(transfer.url) + ": nothing came within " + std::to_string(transfer.timeoutMs) + " ms",
                             false, false, EHttpConnectionError::Stage::TimedOut);
}

// The overall deadline of a transfer with a floor rate (see HttpTransfer::floorBytesPerSecond):
// it grows with the body bytes that moved either way, whatever size the server announced, so that
// a slow but steady upload earns its time as a download does. `taken` is what the server took of
// the body since the last look (see RequestIntake).
void RequireWithinDeadline(TransferState& state, curl_off_t downloaded, int64_t taken, curl_off_t uploaded,
                           std::chrono::steady_clock::time_point now) {
  // libcurl counts a reply again from nought when it retries on a new connection: nothing is
  // credited twice.
  state.deadline->Arrived(std::max<int64_t>(0, downloaded - state.receivedCredited) + taken, now);
  state.receivedCredited = std::max<int64_t>(state.receivedCredited, downloaded);
  if (!state.deadline->Passed(now)) return;
  // Nothing of a reply came: the server's silence ended the exchange, however much time the body
  // sent had earned it.
  if (downloaded == 0 && state.headerBytes == 0) RaiseSilence(*state.transfer);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count();
  std::string counts = std::to_string(downloaded) + " bytes received";
  if (uploaded > 0) counts += ", " + std::to_string(uploaded) + " sent";
  throw EHttpConnectionError(RedactUrl(state.transfer->url) + ": not complete within " + std::to_string(elapsed) +
                                 " ms (" + counts + ")",
                             false, false, EHttpConnectionError::Stage::TimedOut);
}

// When the present silence of the server reaches the time-out; max() while no silence is judged:
// before the request is under way, when the connect time-out holds, and while a proxy may hold
// the body (see RequireMovingWithinTimeout).
std::chrono::steady_clock::time_point SilenceEnds(const TransferState& state) {
  const int timeoutMs = state.transfer->timeoutMs;
  if (timeoutMs <= 0 || !state.requestUnderWay || state.proxyMayHoldBody)
    return std::chrono::steady_clock::time_point::max();
  return state.lastMoved + std::chrono::milliseconds(timeoutMs);
}

// Once the request is under way, the engine itself ends a transfer in which nothing has moved for
// the time-out, on its own clock: the transfer loop wakes when the silence would reach it (see
// NextLook). libcurl's low-speed check would judge it in whole seconds, average over several and
// count what was sent as well: a request body would keep a silent server "fast" for seconds past
// the time-out, and so would a reply that stalls after a burst. A body still leaving the send
// buffer (`drained`: the server took some since the last look) is no silence of the server's.
void RequireMovingWithinTimeout(TransferState& state, curl_off_t downloaded, curl_off_t uploaded, bool drained,
                                std::chrono::steady_clock::time_point now) {
  const int64_t moved = downloaded + uploaded + state.headerBytes;
  if (moved != state.moved || drained) {
    state.moved = moved;
    state.lastMoved = now;
  }
  const HttpTransfer& transfer = *state.transfer;
  // Through a proxy the body is taken by the proxy, which may hold much of it and pass it on at the
  // pace of the server's link: until the reply starts, the server's silence cannot be told from
  // that, and the overall deadline, which the body earned as the proxy took it, bounds the wait.
  state.proxyMayHoldBody =
      state.deadline && !transfer.proxy.empty() && uploaded > 0 && downloaded == 0 && state.headerBytes == 0;
  if (now < SilenceEnds(state)) return;
  RaiseSilence(transfer);
}

// How long the progress hook goes uncalled while nothing changes.
constexpr auto kQuietProgressInterval = std::chrono::seconds(1);

// The latest moment the engine must look at a transfer again (its progress callback does, each
// time the transfer loop runs libcurl): when the present silence would reach the time-out, when
// the overall deadline would pass, and a quiet interval from now, so that the progress hook, and a
// stop it raises, is heard while nothing moves.
std::chrono::steady_clock::time_point NextLook(const TransferState& state, std::chrono::steady_clock::time_point now) {
  auto next = std::min(now + kQuietProgressInterval, SilenceEnds(state));
  if (state.deadline) next = std::min(next, state.deadline->When());
  return next;
}

// Calls the progress hook with new values, and with the same ones again once nothing has changed
// for kQuietProgressInterval: a hook that stops its transfer is heard while the server is silent
// too, not only once the body flows.
void ReportProgress(TransferState& state, int64_t received, int64_t total, int64_t speed,
                    std::chrono::steady_clock::time_point now) {
  const bool same = received == state.reportedReceived && total == state.reportedTotal;
  if (same && now - state.reportedAt < kQuietProgressInterval) return;
  state.reportedReceived = received;
  state.reportedTotal = total;
  state.reportedAt = now;
  state.transfer->onProgress(received, total, speed);
}

// What the server took of the body since the last look, asked of the socket the body leaves on;
// a socket not found holds nothing, and the body counts as written.
int64_t TakeSentBody(TransferState& state, curl_off_t uploaded) {
  state.bodyIntake.Follow(state.bodySocket.Follow(state.handle, state.sockets));
  state.bodyIntake.WrittenSoFar(uploaded);
  return state.bodyIntake.Take();
}

int ProgressCallback(void* userData, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t,
                     curl_off_t uploaded) {
  ParkIfExiting();  // called in every wait of a transfer: see common/exit_phase.h
  auto* state = static_cast<TransferState*>(userData);
  return CallbackGuarded<int>(*state, 1, [&] {
    const HttpTransfer& transfer = *state->transfer;
    const auto now = std::chrono::steady_clock::now();
    if (transfer.timeoutMs > 0) {
      const int64_t taken = uploaded > 0 ? TakeSentBody(*state, uploaded) : 0;
      // The whole exchange's deadline first: of two rules due within a moment of each other, the
      // one that ends the exchange is then always the same.
      if (state->deadline) RequireWithinDeadline(*state, downloaded, taken, uploaded, now);
      RequireMovingWithinTimeout(*state, downloaded, uploaded, state->bodyIntake.Drained(), now);
    }
    if (!transfer.onProgress) return 0;
    // Until the body that is kept flows (connecting, waiting for the reply, a redirect's or an
    // error's page), nothing of the file has come; a reply that is quick to come shows nothing.
    if (!state->sinking) {
      if (now - state->reportedAt >= kQuietProgressInterval) ReportProgress(*state, 0, -1, 0, now);
      return 0;
    }
    // A resumed transfer counts the file: what an earlier one left plus this one's bytes.
    int64_t before = state->currentStatus == 206 ? transfer.resumeOffset : 0;
    curl_off_t speed = 0;
    curl_easy_getinfo(state->handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    ReportProgress(*state, before + downloaded, downloadTotal > 0 ? before + downloadTotal : -1, speed, now);
    return 0;
  });
}

// The connection is made (through a proxy's tunnel too) and the request is about to leave: from
// now on the server's silence counts, whatever the connecting took. Called again for a request
// libcurl sends once more on a new connection.
int PrereqCallback(void* userData, char*, char*, int, int) {
  auto* state = static_cast<TransferState*>(userData);
  return CallbackGuarded<int>(*state, CURL_PREREQFUNC_ABORT, [&] {
    state->requestUnderWay = true;
    state->lastMoved = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
  });
}

// Caller texts become header lines: a CR or LF would start a line of the caller's choosing (a
// second header, a second request), and a NUL would cut the line where libcurl reads it. The
// message names the field only: the value may be a token or a password.
void RequireHeaderSafe(std::string_view text, const char* what) {
  if (!IsHeaderSafe(text))
    throw EPelkException(std::string("The HTTP ") + what + " holds a line break or a NUL character");
}

void SetConnectionOptions(CURL* curl, const HttpTransfer& transfer) {
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The proxy environment is ignored: an empty text means a direct connection.
  SetOption(curl, CURLOPT_PROXY, transfer.proxy.c_str());
  if (!transfer.proxy.empty()) {
    SetOption(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    SetOption(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (transfer.timeoutMs > 0) SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeoutMs));
  if (!transfer.userAgent.empty()) SetOption(curl, CURLOPT_USERAGENT, transfer.userAgent.c_str());
  if (transfer.acceptGzip) SetOption(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!transfer.user.empty()) {
    SetOption(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SetOption(curl, CURLOPT_USERNAME, transfer.user.c_str());
    SetOption(curl, CURLOPT_PASSWORD, transfer.password.str().c_str());
  }
  if (transfer.maxBytesPerSecond > 0)
    SetOption(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(transfer.maxBytesPerSecond));
  if (transfer.wantFileTime) SetOption(curl, CURLOPT_FILETIME, 1L);
  if (transfer.sink) SetOption(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (transfer.tcpKeepAlive) SetOption(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

bool VerifiesPeer(const HttpTlsSettings& tls) { return !(tls.enabled && tls.ignoreCertificateErrors); }

size_t ReadBodyCallback(char* buffer, size_t size, size_t count, void* userData) {
  auto* state = static_cast<TransferState*>(userData);
  return CallbackGuarded<size_t>(*state, CURL_READFUNC_ABORT, [&] {
    HttpBodySource& source = *state->transfer->bodySource;
    size_t read = source.Read(buffer, size * count);
    state->bodySent += static_cast<int64_t>(read);
    if (source.onProgress) source.onProgress(state->bodySent, source.Size());
    return read;
  });
}

int SeekBodyCallback(void* userData, curl_off_t offset, int origin) {
  auto* state = static_cast<TransferState*>(userData);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return CallbackGuarded<int>(*state, CURL_SEEKFUNC_FAIL, [&] {
    state->transfer->bodySource->Rewind();
    state->bodySent = 0;
    return CURL_SEEKFUNC_OK;
  });
}

void SetMethodAndBody(CURL* curl, const HttpTransfer& transfer, TransferState& state) {
  const std::string& method = transfer.method;
  if (method == "HEAD") {
    SetOption(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    SetOption(curl, CURLOPT_HTTPGET, 1L);
  } else if (transfer.bodySource) {
    transfer.bodySource->Rewind();
    SetOption(curl, CURLOPT_POST, 1L);
    if (method != "POST") SetOption(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.bodySource->Size()));
    SetOption(curl, CURLOPT_READFUNCTION, ReadBodyCallback);
    SetOption(curl, CURLOPT_READDATA, static_cast<void*>(&state));
    SetOption(curl, CURLOPT_SEEKFUNCTION, SeekBodyCallback);
    SetOption(curl, CURLOPT_SEEKDATA, static_cast<void*>(&state));
  } else {
    if (method != "POST") SetOption(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !transfer.body.empty()) {
      SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
      SetOption(curl, CURLOPT_POSTFIELDS, transfer.body.data());
    }
  }
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's own header lines; the list must live until the transfer ends.
HeaderList SetHeaders(CURL* curl, const HttpTransfer& transfer) {
  HeaderList headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw EHttpConnectionError("Out of memory");
    (void)headers.release();  // the grown list starts with the same node
    headers.reset(grown);
  };
  for (const std::string& line : transfer.headers)
    if (!line.empty()) append(line);
  std::string contentType = transfer.contentType;
  if (contentType.empty() && transfer.bodySource) contentType = transfer.bodySource->ContentType();
  if (!contentType.empty() && (!transfer.body.empty() || transfer.bodySource)) append("Content-Type: " + contentType);
  append("Expect:");
  SetOption(curl, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

void SetCallbacks(CURL* curl, const HttpTransfer& transfer, TransferState& state) {
  SetOption(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
  SetOption(curl, CURLOPT_WRITEDATA, static_cast<void*>(&state));
  SetOption(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
  SetOption(curl, CURLOPT_HEADERDATA, static_cast<void*>(&state));
  SetOption(curl, CURLOPT_SOCKOPTFUNCTION, NoteOpenedSocket);
  SetOption(curl, CURLOPT_SOCKOPTDATA, static_cast<void*>(&state.sockets));
  SetOption(curl, CURLOPT_PREREQFUNCTION, PrereqCallback);
  SetOption(curl, CURLOPT_PREREQDATA, static_cast<void*>(&state));
  if (transfer.onProgress || transfer.timeoutMs > 0) {
    SetOption(curl, CURLOPT_NOPROGRESS, 0L);
    SetOption(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    SetOption(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  }
}

struct PerformOutcome {
  CURLcode code = CURLE_OK;
  curl_socket_t openSocket = CURL_SOCKET_BAD;  // the connection left open for the next transfer
  std::string curlError;
  bool requestSent = false;   // some of the request went out
  bool proxyRefused = false;  // no connection to the proxy, or it answered CONNECT with an error
};

// After a complete reply: an empty 2xx body still starts the sink, the file time, and the last
// progress report.
void FinishReply(CURL* curl, const HttpTransfer& transfer, TransferState& state, long status) {
  if (!state.sinkStarted && transfer.sink && SunkStatus(static_cast<int>(status)) && transfer.method != "HEAD") {
    state.currentStatus = static_cast<int>(status);
    StartSinkOnce(state);
  }
  if (transfer.wantFileTime) {
    curl_off_t fileTime = -1;
    curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime);
    state.result.fileTime = fileTime;
  }
  if (transfer.onProgress && state.sinking) {
    curl_off_t speed = 0;
    curl_easy_getinfo(curl, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    int64_t file = state.result.received + (status == 206 ? transfer.resumeOffset : 0);
    ReportProgress(state, file, file, speed, std::chrono::steady_clock::now());
  }
}

void ReadReply(CURL* curl, const HttpTransfer& transfer, TransferState& state, PerformOutcome& outcome) {
  HttpResponse& response = *state.response;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (outcome.code == CURLE_OK) FinishReply(curl, transfer, state, status);
  response.status = static_cast<int>(status);
  response.contentType = contentType ? contentType : "";
  response.contentLength = length >= 0 ? length : static_cast<int64_t>(state.result.received);
  if (outcome.code != CURLE_OK && !transfer.proxy.empty()) {
    long connectCode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    outcome.proxyRefused =
        outcome.code == CURLE_COULDNT_CONNECT || outcome.code == CURLE_COULDNT_RESOLVE_PROXY || connectCode >= 300;
  }
}

// The options that outlive one request on a kept handle; equal settings mean the handle is set
// for the next transfer already.
struct HandleSettings {
  int timeoutMs = 0;
  int maxRedirects = 0;
  std::string userAgent;
  bool acceptGzip = false;
  int64_t maxBytesPerSecond = 0;
  bool wantFileTime = false;
  bool sinks = false;
  bool tcpKeepAlive = false;
  bool meetsTls = false;
  HttpTlsSettings tls;

  bool operator==(const HandleSettings&) const = default;
};

// A plain-http transfer never meets TLS: it skips the CA bundle's checks. A redirect to https is
// a transfer of its own (see Perform).
bool MeetsTls(const HttpTransfer& transfer) {
  return transfer.tls.enabled || transfer.url.rfind("http:", 0) != 0;
}

// Nothing for a transfer with credentials or a proxy: those are set afresh each time and are
// not kept outside libcurl's own copy.
std::optional<HandleSettings> KeepableSettings(const HttpTransfer& transfer) {
  if (!transfer.user.empty() || !transfer.password.empty() || !transfer.proxy.empty()) return std::nullopt;
  return HandleSettings{transfer.timeoutMs,         transfer.maxRedirects, transfer.userAgent,
                        transfer.acceptGzip,        transfer.maxBytesPerSecond, transfer.wantFileTime,
                        transfer.sink != nullptr,   transfer.tcpKeepAlive,  MeetsTls(transfer),
                        transfer.tls};
}

// What one request sets and the next must not inherit: its method, its body and its progress
// reports. A GET without a body is where a fresh handle starts.
void ResetRequestOptions(CURL* curl) {
  SetOption(curl, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  SetOption(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  SetOption(curl, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
  SetOption(curl, CURLOPT_READDATA, static_cast<void*>(nullptr));
  SetOption(curl, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(nullptr));
  SetOption(curl, CURLOPT_SEEKDATA, static_cast<void*>(nullptr));
  SetOption(curl, CURLOPT_NOPROGRESS, 1L);
  SetOption(curl, CURLOPT_HTTPGET, 1L);
}

// Sets the handle for one request. The connection settings of the previous transfer stay when
// this one repeats them (see HandleSettings); else every option starts from libcurl's defaults.
// Either way the open connections stay for this transfer. Gives whether the options were reset.
bool PrepareHandle(CURL* curl, std::optional<HandleSettings>& kept, const HttpTransfer& transfer) {
  std::optional<HandleSettings> wanted = KeepableSettings(transfer);
  if (wanted && kept == wanted) {
    ResetRequestOptions(curl);
    return false;
  }
  kept.reset();  // until every option below is set
  curl_easy_reset(curl);
  SetConnectionOptions(curl, transfer);
  if (MeetsTls(transfer)) SetTlsOptions(curl, transfer.tls);
  kept = std::move(wanted);
  return true;
}

// One request on the kept handle: its connections stay open for this one. The handle always has
// a share of TLS sessions (`share`), the one of the transfer's trust identity when it may meet
// TLS: a handle never keeps sessions of its own, which would outlive a change of certificate or
// CA file.
PerformOutcome PerformOnce(CURL* curl, TransferDriver& driver, std::optional<HandleSettings>& kept,
                           std::shared_ptr<TlsSessionShare>& share, const HttpTransfer& transfer,
                           TransferState& state) {
  ParkIfExiting();  // the entry of a transfer: see common/exit_phase.h
  RequireSafeHeaderTexts(transfer);
  state.handle = curl;
  bool reset = PrepareHandle(curl, kept, transfer);
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SetOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOption(curl, CURLOPT_URL, EncodeUrlForWire(transfer.url).c_str());  // libcurl keeps a copy
  std::shared_ptr<TlsSessionShare> sessions = share;
  if (MeetsTls(transfer))
    sessions = GetTlsSessionShare(SetTlsState(curl, transfer.tls, state));
  else if (!sessions)
    sessions = GetTlsSessionShare({});
  // Set again after a reset too: it also brings back the share's session limits.
  if (reset || sessions != share) SetOption(curl, CURLOPT_SHARE, sessions->Get());
  share = std::move(sessions);  // the share left behind is released only once detached
  SetMethodAndBody(curl, transfer, state);
  HeaderList headers = SetHeaders(curl, transfer);
  SetCallbacks(curl, transfer, state);

  PerformOutcome outcome;
  const TransferEnd end = driver.Perform(curl, [&state](auto now) { return NextLook(state, now); });
  ParkIfExiting();  // back from the transfer's waits: see common/exit_phase.h
  outcome.code = end.code;
  outcome.openSocket = end.openSocket;
  outcome.curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(outcome.code);
  long requestSize = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestSize);
  outcome.requestSent = requestSize > 0;
  // The buffer and the header list die with this frame: libcurl must not keep pointers to them.
  SetOption(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  SetOption(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (state.failure) std::rethrow_exception(state.failure);
  ReadReply(curl, transfer, state, outcome);
  return outcome;
}

[[noreturn]] void RaiseTransportFailure(const HttpTransfer& transfer, const TransferState& state,
                                        const PerformOutcome& outcome) {
  if (state.badKeyPassword) throw EHttpConnectionError(state.tlsError, false, true);
  if (outcome.proxyRefused)
    throw EHttpConnectionError(
        AddTrailingSlash(RedactUrl(transfer.proxy)) + " proxy error [Refused - #9]: " + outcome.curlError, true);
  using Stage = EHttpConnectionError::Stage;
  Stage stage = !outcome.requestSent                          ? Stage::Connecting
                : outcome.code == CURLE_OPERATION_TIMEDOUT ? Stage::TimedOut
                                                              : Stage::Exchange;
  throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + (state.tlsError.empty() ? outcome.curlError : state.tlsError),
                             false, false, stage);
}

// The transfer again with what the authorize handler changed; nothing when it declines.
std::optional<HttpTransfer> AuthorizedRetry(const HttpTransfer& transfer, const HttpResponse& response) {
  if (response.status != 401 || !transfer.onAuthorize || !*transfer.onAuthorize) return std::nullopt;
  HttpRequestState request{transfer.method, transfer.url, transfer.headers, transfer.user, transfer.password, 401};
  if (!(*transfer.onAuthorize)(request, response.HeaderValue("WWW-Authenticate"))) return std::nullopt;
  HttpTransfer retry = transfer;
  retry.headers = std::move(request.headers);
  retry.user = std::move(request.user);
  retry.password = std::move(request.password);
  return retry;
}

// The PEM items of libcurl's certificate info, leaf first.
std::vector<std::string> SentCertificates(CURL* curl) {
  std::vector<std::string> result;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || !info) return result;
  for (int i = 0; i < info->num_of_certs; ++i)
    for (curl_slist* item = info->certinfo[i]; item; item = item->next) {
      std::string_view text(item->data);
      if (text.substr(0, 5) == "Cert:") result.emplace_back(text.substr(5));
    }
  return result;
}

}  // namespace

namespace engine {

CURL* NewEasyHandle() {
  ParkIfExiting();  // the entry of a step into the transfer engine: see common/exit_phase.h
  crypto::FetchTlsAlgorithms();  // before libcurl's first TLS context: see crypto/openssl_fork.h
  SetUpLibcurl();
  std::lock_guard<ForkSafeMutex> guard(*curlEasyInitLock);
  return curl_easy_init();
}

CURLM* NewMultiHandle() {
  ParkIfExiting();  // the entry of a step into the transfer engine: see common/exit_phase.h
  SetUpLibcurl();
  CURLM* multi = nullptr;
  {
    std::lock_guard<ForkSafeMutex> guard(*curlEasyInitLock);  // it makes an easy handle of its own
    multi = curl_multi_init();
  }
  // As many idle connections as libcurl keeps for a handle that runs alone.
  if (multi && curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections) != CURLM_OK) {
    crypto::OpenSslWork work;  // nothing of TLS made yet, but a cleanup is OpenSSL work all the same
    curl_multi_cleanup(multi);
    throw EHttpConnectionError("Unable to set up an HTTP client");
  }
  return multi;
}

bool HasOverallDeadline(const HttpTransfer& transfer) {
  return transfer.floorBytesPerSecond > 0 && transfer.timeoutMs > 0;
}

void RequireSafeHeaderTexts(const HttpTransfer& transfer) {
  for (const std::string& line : transfer.headers) RequireHeaderSafe(line, "header line");
  RequireHeaderSafe(transfer.contentType, "content type");
  RequireHeaderSafe(transfer.userAgent, "user agent");
  RequireHeaderSafe(transfer.user, "user name");
  RequireHeaderSafe(transfer.password.str(), "password");
  RequireHeaderSafe(transfer.method, "method");
  // libcurl decodes the proxy's credentials before it writes them into Proxy-Authorization.
  RequireHeaderSafe(PercentDecode(transfer.proxy), "proxy");
}

void SetTlsOptions(CURL* curl, const HttpTlsSettings& tls) {
  long verify = VerifiesPeer(tls) ? 1L : 0L;
  SetOption(curl, CURLOPT_SSL_VERIFYPEER, verify);
  SetOption(curl, CURLOPT_SSL_VERIFYHOST, verify * 2);
  if (verify) {
    // The bundle is parsed by us, once per file and change (see ca_store_cache.h), and handed
    // to each new TLS context; libcurl reads no CA file of its own.
    SetOption(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    SetOption(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (tls.enabled && !tls.pinnedPublicKey.empty()) SetOption(curl, CURLOPT_PINNEDPUBLICKEY, tls.pinnedPublicKey.c_str());
  SetOption(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback);
}

TlsSessionIdentity SetTlsState(CURL* curl, const HttpTlsSettings& tls, TransferState& state) {
  TlsSessionIdentity identity;
  identity.verifyPeer = VerifiesPeer(tls);
  if (identity.verifyPeer) state.caFile = tls.caFile.empty() ? GetSystemCABundlePath() : tls.caFile;
  identity.caFile = state.caFile;
  if (tls.enabled) identity.pinnedPublicKey = tls.pinnedPublicKey;
  if (!tls.clientCertificateFile.empty() && !tls.clientKeyFile.empty()) {
    // Both at one moment, so that a pair replaced meanwhile is never presented half old.
    FilePairRead pair =
        ReadFilePair({tls.clientCertificateFile, tls.clientKeyFile}, kConfigFileReadLimit, kKeyFileReadLimit);
    // A pair deleted on purpose since its names were chosen (a logout) is no pair at all.
    if (!pair.withdrawn) {
      // A certificate that cannot be read is never presented: its transfer makes no session.
      identity.clientCertificate = pair.firstError.empty() ? pair.first : "unreadable";
      identity.clientKeyFile = tls.clientKeyFile;
      state.clientPair = std::move(pair);
    }
  }
  SetOption(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&state));
  return identity;
}

}  // namespace engine

std::string AddTrailingSlash(std::string_view url) {
  std::string result(url);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

struct HttpClient::Handle {
  std::shared_ptr<TlsSessionShare> share;  // declared first: it outlives the handle attached to it
  TransferDriver driver;  // its connections outlive the handle, which is freed first, as libcurl asks
  std::unique_ptr<CURL, CurlEasyDeleter> curl;
  std::optional<HandleSettings> kept;  // what curl is set for beyond one request
  std::optional<KeptConnection> connection;  // of PerformOnKeptConnection
  // The connection the last transfer left open: the next one may run on it (see TransferSocket::Follow).
  curl_socket_t lastSocket = CURL_SOCKET_BAD;
  ForkStamp madeIn;  // see common/fork_safety.h

  ~Handle() {
    if (madeIn.Inherited()) AbandonParents();
  }

  void Renew() {
    curl.reset(NewEasyHandle());
    share.reset();
    kept.reset();
    lastSocket = CURL_SOCKET_BAD;
    if (!curl) throw EHttpConnectionError("Unable to create an HTTP client");
  }

  // A client that a forked child inherited holds the parent's open connections: a request on one
  // would mix with the parent's, and closing one would end the parent's TLS session. The child
  // leaves them untouched and goes on with a handle of its own.
  void LeaveParentsConnections() {
    if (!madeIn.Inherited()) return;
    AbandonParents();
    madeIn.Adopt();
    Renew();
  }

  void AbandonParents() {
    AbandonInChild(curl);
    AbandonInChild(share);
    if (connection) AbandonInChild(*connection);
    connection.reset();
  }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) { handle_->Renew(); }

HttpClient::~HttpClient() = default;

HttpResult HttpClient::Perform(const HttpTransfer& transfer, HttpResponse& response) {
  handle_->LeaveParentsConnections();
  response.Clear();
  response.method = transfer.method;
  response.url = transfer.url;
  // One overall deadline for the whole chain: a peer that redirects to itself gains no time, and
  // each hop or retry credits it with the bytes it moved, so that a slow hop leaves the next its time.
  const auto started = std::chrono::steady_clock::now();
  std::optional<ArrivalDeadline> deadline;
  if (HasOverallDeadline(transfer)) deadline.emplace(transfer.timeoutMs, transfer.floorBytesPerSecond, started);
  const CallClock clock{started, deadline ? &*deadline : nullptr};
  HttpResult result = PerformAuthorized(transfer, response, clock);
  // Redirects are followed here rather than by libcurl, which would send a 307's body, and
  // resolve its Location, its own way: every client follows the one rule of http_redirect.h.
  // A transfer that follows none gets its redirect as the reply; one that follows them fails
  // when the last one allowed leads to yet another.
  std::optional<HttpTransfer> hop;
  for (int redirects = 0; transfer.maxRedirects > 0; ++redirects) {
    std::optional<RedirectStep> step = NextRedirect(hop ? *hop : transfer, response);
    if (!step) break;
    if (redirects == transfer.maxRedirects)
      throw EHttpConnectionError(RedactUrl(transfer.url) + ": Maximum (" + std::to_string(redirects) +
                                     ") redirects followed",
                                 false, false, EHttpConnectionError::Stage::Exchange);
    hop = std::move(step->transfer);
    response.KeepCookiesOfHop();
    result = PerformAuthorized(*hop, response, clock);
  }
  response.url = transfer.url;
  return result;
}

HttpResult HttpClient::PerformAuthorized(const HttpTransfer& transfer, HttpResponse& response, const CallClock& clock) {
  std::optional<HttpTransfer> retry;
  for (const HttpTransfer* current = &transfer;;) {
    TransferState state;
    state.started = clock.started;
    state.deadline = clock.deadline;
    state.transfer = current;
    state.response = &response;
    state.sockets.push_back(handle_->lastSocket);
    response.content.clear();
    response.headers.clear();
    response.replyUrl = current->url;
    PerformOutcome outcome =
        PerformOnce(handle_->curl.get(), handle_->driver, handle_->kept, handle_->share, *current, state);
    handle_->lastSocket = outcome.openSocket;
    if (outcome.code != CURLE_OK) RaiseTransportFailure(transfer, state, outcome);
    if (retry) return state.result;  // the authorize loop asks once
    retry = AuthorizedRetry(transfer, response);
    if (!retry) return state.result;
    // The challenge is a reply of the exchange too: a cookie it sets (a balancer's affinity, say)
    // is kept as a redirect's is.
    response.KeepCookiesOfHop();
    current = &*retry;
  }
}

HttpResult HttpClient::PerformOnKeptConnection(const HttpTransfer& transfer, HttpResponse& response) {
  handle_->LeaveParentsConnections();
  return PerformKeptExchange(handle_->connection, transfer, response);
}

PeerChainCapture HttpClient::CapturePeerChain(const std::string& target, const std::string& proxy, long timeoutMs) {
  ParkIfExiting();  // the entry of a transfer: see common/exit_phase.h
  handle_->LeaveParentsConnections();
  CURL* curl = handle_->curl.get();
  handle_->kept.reset();
  curl_easy_reset(curl);
  // An unverified connection must leave no session for verified transfers to resume.
  SetOption(curl, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  PeerChainCapture capture;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOption(curl, CURLOPT_URL, EncodeUrlForWire(target).c_str());
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_CONNECT_ONLY, 1L);
  SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  // The chain is captured to be looked at, not trusted: nothing is sent over this connection.
  SetOption(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  SetOption(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  SetOption(curl, CURLOPT_CERTINFO, 1L);
  SetOption(curl, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) SetOption(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  CURLcode code = curl_easy_perform(curl);
  ParkIfExiting();  // back from the transfer's waits: see common/exit_phase.h
  if (code != CURLE_OK) {
    capture.error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    capture.connected = code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST &&
                        code != CURLE_OPERATION_TIMEDOUT && code != CURLE_COULDNT_RESOLVE_PROXY;
  } else {
    capture.connected = true;
    capture.pemCertificates = SentCertificates(curl);
  }
  // A connect-only connection cannot carry a request: it goes with its handle, and the next
  // transfer starts on a new one.
  handle_->Renew();
  return capture;
}

HttpResult PerformHttp(const HttpTransfer& transfer, HttpResponse& response) {
  HttpClient client;
  return client.Perform(transfer, response);
}

}  // namespace rz::http
