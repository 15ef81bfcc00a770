// The libcurl transfer engine. Every callback returns a code and never lets an exception through
// libcurl's C frames: failures are kept and raised once curl_easy_perform has returned.
#include "http/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include "common/ascii.h"
#include "common/files.h"
#include "common/secret_text.h"
#include "crypto/ca_store_cache.h"
#include "crypto/certificate_chain_pem.h"
#include "crypto/crypt_cert.h"
#include "crypto/ossl.h"
#include "http/ca_bundle.h"
#include "http/http_reply_reader.h"
#include "http/http_url.h"
#include "http/tls_session_shares.h"

namespace rz {

bool IsHeaderSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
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

// The state callbacks share during one perform.
struct TransferState {
  const HttpTransfer* transfer = nullptr;
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  HttpResult result;
  std::exception_ptr failure;
  std::string caFile;  // the trust store to verify with; "" when nothing is verified
  // The client certificate as read once before the transfer (it also names the TLS sessions the
  // transfer may resume), or why it could not be read.
  std::string clientCertificatePem;
  std::string clientCertificateError;
  std::string tlsError;
  bool badKeyPassword = false;
  int currentStatus = 0;
  bool sinkStarted = false;
  bool sinking = false;
  int64_t bodySent = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void Fail() noexcept {
    if (!failure) failure = std::current_exception();
  }
};

bool SunkStatus(int status) { return status == 200 || status == 204 || status == 206; }

// Loads the client certificate and key into libcurl's SSL_CTX ourselves, so that the key's
// password comes from our handler and a wrong one is known for what it is.
CURLcode SslContextCallback(CURL*, void* sslContext, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  const HttpTlsSettings& tls = state->transfer->tls;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // libcurl turns TLS 1.2 session tickets off; servers that keep no session cache (the common
  // case) resume only through a ticket.
  SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
  try {
    if (!state->caFile.empty()) {
      try {
        X509_STORE* store = GetCachedCAStore(state->caFile);
        SSL_CTX_set_cert_store(context, store);  // takes over our reference
      } catch (const EPelkException& error) {
        state->tlsError = std::string("Unable to use the CA file: ") + error.what();
        return CURLE_SSL_CACERT_BADFILE;
      }
    }
    if (tls.clientCertificateFile.empty() || tls.clientKeyFile.empty()) return CURLE_OK;
    ERR_clear_error();
    if (!state->clientCertificateError.empty()) {
      state->tlsError = "Unable to load the client certificate " + tls.clientCertificateFile + ": " + state->clientCertificateError;
      return CURLE_SSL_CERTPROBLEM;
    }
    if (!UseCertificateChain(context, state->clientCertificatePem)) {
      state->tlsError = "Unable to load the client certificate " + tls.clientCertificateFile + ": " + OpenSslErrorText();
      return CURLE_SSL_CERTPROBLEM;
    }
    SecretText keyData;
    try {
      keyData = SecretText(FileToString(tls.clientKeyFile, kKeyFileReadLimit));
    } catch (const EPelkException& error) {
      state->tlsError = "Unable to read the client key " + tls.clientKeyFile + ": " + error.what();
      return CURLE_SSL_CERTPROBLEM;
    }
    PrivateKeyRead read = ReadPrivateKey(keyData.str(), [&tls] {
      const auto& handler = tls.onGetPrivateKeyPassword;
      return handler && *handler ? SecretText((*handler)(tls.clientCertificateFile)) : SecretText();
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
  } catch (...) {
    state->Fail();
    return CURLE_ABORTED_BY_CALLBACK;
  }
}

void StartSinkOnce(TransferState& state) {
  if (state.sinkStarted) return;
  state.sinkStarted = true;
  state.sinking = state.transfer->sink && SunkStatus(state.currentStatus);
  if (state.sinking) state.transfer->sink->Start(state.currentStatus);
}

size_t WriteCallback(char* data, size_t size, size_t count, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  size_t length = size * count;
  try {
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
  } catch (...) {
    state->Fail();
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  size_t length = size * count;
  try {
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
  } catch (...) {
    state->Fail();
    return 0;
  }
}

bool HasOverallDeadline(const HttpTransfer& transfer) {
  return transfer.floorBytesPerSecond > 0 && transfer.timeoutMs > 0;
}

// The overall deadline of a transfer with a floor rate (see HttpTransfer::floorBytesPerSecond).
void RequireWithinDeadline(const TransferState& state, curl_off_t downloadTotal, curl_off_t downloaded) {
  const HttpTransfer& transfer = *state.transfer;
  // Capped (at a petabyte) so that a size announced by the peer cannot overflow the sum.
  int64_t expected = std::min<int64_t>(std::max<int64_t>(downloadTotal, downloaded), int64_t{1} << 50);
  int64_t allowedMs = transfer.timeoutMs + expected * 1000 / transfer.floorBytesPerSecond;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.started);
  if (elapsed.count() > allowedMs)
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": not complete within " + std::to_string(allowedMs) + " ms (" +
                                   std::to_string(downloaded) + " bytes received)",
                               false, false, EHttpConnectionError::Stage::TimedOut);
}

int ProgressCallback(void* userData, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  try {
    const HttpTransfer& transfer = *state->transfer;
    if (HasOverallDeadline(transfer)) RequireWithinDeadline(*state, downloadTotal, downloaded);
    if (!transfer.onProgress || !state->sinking) return 0;
    // A resumed transfer counts the file: what an earlier one left plus this one's bytes.
    int64_t before = state->currentStatus == 206 ? transfer.resumeOffset : 0;
    curl_off_t speed = 0;
    curl_easy_getinfo(state->handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
    transfer.onProgress(before + downloaded, downloadTotal > 0 ? before + downloadTotal : -1, speed);
    return 0;
  } catch (...) {
    state->Fail();
    return 1;
  }
}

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

// Caller texts become header lines: a CR or LF would start a line of the caller's choosing (a
// second header, a second request), and a NUL would cut the line where libcurl reads it. The
// message names the field only: the value may be a token or a password.
void RequireHeaderSafe(std::string_view text, const char* what) {
  if (!IsHeaderSafe(text))
    throw EPelkException(std::string("The HTTP ") + what + " holds a line break or a NUL character");
}

void RequireSafeHeaderTexts(const HttpTransfer& transfer) {
  for (const std::string& line : transfer.headers) RequireHeaderSafe(line, "header line");
  RequireHeaderSafe(transfer.contentType, "content type");
  RequireHeaderSafe(transfer.userAgent, "user agent");
  RequireHeaderSafe(transfer.user, "user name");
  RequireHeaderSafe(transfer.password, "password");
  RequireHeaderSafe(transfer.method, "method");
  // libcurl decodes the proxy's credentials before it writes them into Proxy-Authorization.
  RequireHeaderSafe(PercentDecode(transfer.proxy), "proxy");
}

void SetConnectionOptions(CURL* curl, const HttpTransfer& transfer) {
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_FOLLOWLOCATION, transfer.maxRedirects > 0 ? 1L : 0L);
  SetOption(curl, CURLOPT_MAXREDIRS, static_cast<long>(transfer.maxRedirects));
  // The proxy environment is ignored: an empty text means a direct connection.
  SetOption(curl, CURLOPT_PROXY, transfer.proxy.c_str());
  if (!transfer.proxy.empty()) {
    SetOption(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    SetOption(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (transfer.timeoutMs > 0) {
    SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeoutMs));
    SetOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SetOption(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((transfer.timeoutMs + 999) / 1000)));
  }
  if (!transfer.userAgent.empty()) SetOption(curl, CURLOPT_USERAGENT, transfer.userAgent.c_str());
  if (transfer.acceptGzip) SetOption(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!transfer.user.empty()) {
    SetOption(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SetOption(curl, CURLOPT_USERNAME, transfer.user.c_str());
    SetOption(curl, CURLOPT_PASSWORD, transfer.password.c_str());
  }
  if (transfer.maxBytesPerSecond > 0)
    SetOption(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(transfer.maxBytesPerSecond));
  if (transfer.wantFileTime) SetOption(curl, CURLOPT_FILETIME, 1L);
  if (transfer.sink) SetOption(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (transfer.tcpKeepAlive) SetOption(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

bool VerifiesPeer(const HttpTlsSettings& tls) { return !(tls.enabled && tls.ignoreCertificateErrors); }

// The TLS options a kept handle keeps while the settings stay the same.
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

// What the TLS context callback of this transfer reads, asked again for each transfer so that a
// changed system bundle or client certificate is seen; gives what the sessions of this transfer
// are filed under.
TlsSessionIdentity SetTlsState(CURL* curl, const HttpTlsSettings& tls, TransferState& state) {
  TlsSessionIdentity identity;
  identity.verifyPeer = VerifiesPeer(tls);
  if (identity.verifyPeer) state.caFile = tls.caFile.empty() ? GetSystemCABundlePath() : tls.caFile;
  identity.caFile = state.caFile;
  if (tls.enabled) identity.pinnedPublicKey = tls.pinnedPublicKey;
  if (!tls.clientCertificateFile.empty() && !tls.clientKeyFile.empty()) {
    try {
      state.clientCertificatePem = FileToString(tls.clientCertificateFile, kConfigFileReadLimit);
    } catch (const EPelkException& error) {
      state.clientCertificateError = error.what();
    }
    // A certificate that cannot be read is never presented: its transfer makes no session.
    identity.clientCertificate = state.clientCertificateError.empty() ? state.clientCertificatePem : "unreadable";
    identity.clientKeyFile = tls.clientKeyFile;
  }
  SetOption(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&state));
  return identity;
}

size_t ReadBodyCallback(char* buffer, size_t size, size_t count, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  try {
    HttpBodySource& source = *state->transfer->bodySource;
    size_t read = source.Read(buffer, size * count);
    state->bodySent += static_cast<int64_t>(read);
    if (source.onProgress) source.onProgress(state->bodySent, source.Size());
    return read;
  } catch (...) {
    state->Fail();
    return CURL_READFUNC_ABORT;
  }
}

int SeekBodyCallback(void* userData, curl_off_t offset, int origin) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    state->transfer->bodySource->Rewind();
    state->bodySent = 0;
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    state->Fail();
    return CURL_SEEKFUNC_FAIL;
  }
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
  if (transfer.onProgress || HasOverallDeadline(transfer)) {
    SetOption(curl, CURLOPT_NOPROGRESS, 0L);
    SetOption(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    SetOption(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  }
}

struct PerformOutcome {
  CURLcode code = CURLE_OK;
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
    transfer.onProgress(file, file, speed);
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

// A plain-http transfer that follows no redirect never meets TLS: it skips the CA bundle's checks.
bool MeetsTls(const HttpTransfer& transfer) {
  return transfer.tls.enabled || transfer.maxRedirects > 0 || transfer.url.rfind("http:", 0) != 0;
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
PerformOutcome PerformOnce(CURL* curl, std::optional<HandleSettings>& kept, std::shared_ptr<TlsSessionShare>& share,
                           const HttpTransfer& transfer, TransferState& state) {
  RequireSafeHeaderTexts(transfer);
  state.handle = curl;
  bool reset = PrepareHandle(curl, kept, transfer);
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SetOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOption(curl, CURLOPT_URL, transfer.url.c_str());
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
  outcome.code = curl_easy_perform(curl);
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

// A connection libcurl opened in connect-only mode (it owns the socket and the TLS state), on
// which requests are written and replies read by us.
struct KeptConnection {
  std::shared_ptr<TlsSessionShare> share;  // declared first: it outlives the handle attached to it
  std::unique_ptr<CURL, CurlEasyDeleter> curl;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::string origin;  // scheme://host:port it goes to
  int timeoutMs = 0;
  HttpTlsSettings tls;
  bool used = false;  // carried a reply: a drop before the next one may be the server's idle close
  std::unique_ptr<char[]> buffer;
};

constexpr size_t kKeptReadSize = 256 * 1024;
// A body up to this size leaves in the request's one write; a larger one follows the head.
constexpr size_t kCoalescedBodyLimit = 256 * 1024;

void RequireKeptExchangeFits(const HttpTransfer& transfer) {
  if (!transfer.proxy.empty() || !transfer.user.empty() || !transfer.password.empty() || transfer.sink ||
      transfer.bodySource || (transfer.onAuthorize && *transfer.onAuthorize) || transfer.onProgress ||
      transfer.acceptGzip || transfer.maxBytesPerSecond > 0 || transfer.wantFileTime || HasOverallDeadline(transfer))
    throw EPelkException("A kept-connection exchange takes no proxy, credentials, sink, body source, authorize "
                         "handler, progress, compression, speed limit, file time or overall deadline");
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

void WaitForSocket(curl_socket_t socket, short events, const HttpTransfer& transfer) {
  pollfd wanted{socket, events, 0};
  int ready;
  do ready = poll(&wanted, 1, transfer.timeoutMs > 0 ? transfer.timeoutMs : -1);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) RaiseTimeout(transfer);
  if (ready < 0)
    throw EHttpConnectionError(RedactUrl(transfer.url) + ": " + std::strerror(errno), false, false,
                               EHttpConnectionError::Stage::Exchange);
}

// A blocking read or write on a plain connection ends with "again" when the socket's time-out
// ran out, and also when a signal came first: only the first is a time-out, the other is retried.
void RequireWithinTimeout(std::chrono::steady_clock::time_point started, const HttpTransfer& transfer) {
  if (transfer.timeoutMs > 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(transfer.timeoutMs))
    RaiseTimeout(transfer);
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
  connection.curl.reset(curl_easy_init());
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
  SetOption(curl, CURLOPT_URL, transfer.url.c_str());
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
  connection.tls = transfer.tls;
  if (!connection.buffer) connection.buffer = std::make_unique_for_overwrite<char[]>(kKeptReadSize);
}

void SendOnKeptConnection(KeptConnection& connection, std::string_view data, const HttpTransfer& transfer) {
  while (!data.empty()) {
    size_t sent = 0;
    const auto started = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_send(connection.curl.get(), data.data(), data.size(), &sent);
    if (code == CURLE_AGAIN) {
      if (transfer.tls.enabled) WaitForSocket(connection.socket, POLLOUT, transfer);
      else RequireWithinTimeout(started, transfer);
      continue;
    }
    if (code != CURLE_OK) RaiseDrop(transfer, curl_easy_strerror(code), connection.used);
    data.remove_prefix(sent);
  }
}

// Reads until the reply is complete; gives whether the connection may carry another request.
bool ReadFromKeptConnection(KeptConnection& connection, HttpReplyReader& reader, const HttpTransfer& transfer) {
  // A plain socket blocks in the read itself. Over TLS a record may already sit decrypted in
  // OpenSSL, so the read comes first and the wait only when it finds nothing.
  bool extraBytes = false;
  while (!reader.Complete()) {
    size_t got = 0;
    const auto started = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_recv(connection.curl.get(), connection.buffer.get(), kKeptReadSize, &got);
    if (code == CURLE_AGAIN) {
      if (transfer.tls.enabled) WaitForSocket(connection.socket, POLLIN, transfer);
      else RequireWithinTimeout(started, transfer);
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
  }
  return reader.KeepsConnection() && !extraBytes;
}

}  // namespace

std::string AddTrailingSlash(std::string_view url) {
  std::string result(url);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

struct HttpClient::Handle {
  std::shared_ptr<TlsSessionShare> share;  // declared first: it outlives the handle attached to it
  std::unique_ptr<CURL, CurlEasyDeleter> curl;
  std::optional<HandleSettings> kept;  // what curl is set for beyond one request
  std::optional<KeptConnection> connection;  // of PerformOnKeptConnection
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
  GlobalInit();
  handle_->curl.reset(curl_easy_init());
  if (!handle_->curl) throw EHttpConnectionError("Unable to create an HTTP client");
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::Perform(const HttpTransfer& transfer, HttpResponse& response) {
  response.Clear();
  response.method = transfer.method;
  response.url = transfer.url;
  std::optional<HttpTransfer> retry;
  for (const HttpTransfer* current = &transfer;;) {
    TransferState state;
    state.transfer = current;
    state.response = &response;
    response.content.clear();
    response.headers.clear();
    PerformOutcome outcome = PerformOnce(handle_->curl.get(), handle_->kept, handle_->share, *current, state);
    if (outcome.code != CURLE_OK) RaiseTransportFailure(transfer, state, outcome);
    response.url = transfer.url;
    if (retry) return state.result;  // the authorize loop asks once
    retry = AuthorizedRetry(transfer, response);
    if (!retry) return state.result;
    current = &*retry;
  }
}

HttpResult HttpClient::PerformOnKeptConnection(const HttpTransfer& transfer, HttpResponse& response) {
  RequireSafeHeaderTexts(transfer);
  RequireKeptExchangeFits(transfer);
  std::optional<ParsedUrl> url = ParseHttpUrl(transfer.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->IsHttps() != transfer.tls.enabled)
    throw EPelkException("Not an http or https URL matching its TLS settings: " + RedactUrl(transfer.url));
  std::string request = KeptRequestBytes(transfer, *url);
  std::string_view laterBody = SendsBody(transfer) && transfer.body.size() > kCoalescedBodyLimit ? transfer.body : "";
  std::string origin = url->scheme + "://" + url->host + ":" + url->port;
  std::optional<KeptConnection>& connection = handle_->connection;
  for (int attempt = 0;; ++attempt) {
    if (connection && (connection->origin != origin || connection->timeoutMs != transfer.timeoutMs ||
                       !(connection->tls == transfer.tls)))
      connection.reset();
    try {
      if (!connection) OpenKeptConnection(connection.emplace(), transfer, origin);
      response.Clear();
      response.method = transfer.method;
      response.url = transfer.url;
      HttpReplyReader reader(response, transfer.method == "HEAD", HttpReplyLimits{.bodyBytes = std::min(transfer.replyLimit, HttpReplyLimits{}.bodyBytes)});
      SendOnKeptConnection(*connection, request, transfer);
      SendOnKeptConnection(*connection, laterBody, transfer);
      bool keeps = ReadFromKeptConnection(*connection, reader, transfer);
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

PeerChainCapture HttpClient::CapturePeerChain(const std::string& target, const std::string& proxy, long timeoutMs) {
  CURL* curl = handle_->curl.get();
  handle_->kept.reset();
  curl_easy_reset(curl);
  // An unverified connection must leave no session for verified transfers to resume.
  SetOption(curl, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  PeerChainCapture capture;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOption(curl, CURLOPT_URL, target.c_str());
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
  handle_->curl.reset(curl_easy_init());
  handle_->share.reset();
  if (!handle_->curl) throw EHttpConnectionError("Unable to create an HTTP client");
  return capture;
}

HttpResult PerformHttp(const HttpTransfer& transfer, HttpResponse& response) {
  HttpClient client;
  return client.Perform(transfer, response);
}

}  // namespace rz
