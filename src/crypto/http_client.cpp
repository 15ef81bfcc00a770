// The libcurl transfer engine. Every callback returns a code and never lets an exception through
// libcurl's C frames: failures are kept and raised once curl_easy_perform has returned.
#include "crypto/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cstring>
#include <exception>
#include <mutex>

#include "crypto/ca_bundle.h"
#include "crypto/http_url.h"

namespace rz {
namespace {

// curl_global_init must run once before any easy handle is made; call_once makes that hold when
// several threads start transfers.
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
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Empties this thread's whole OpenSSL error queue and joins the entries with "; ". It gives the
// empty text when nothing was queued, and later calls start from an empty queue.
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

// Compares only the reason part of each code, whatever library raised it.
bool IsBadDecrypt(unsigned long code) {
  int reason = ERR_GET_REASON(code);
  return reason == EVP_R_BAD_DECRYPT || reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
         reason == PEM_R_PROBLEMS_GETTING_PASSWORD || reason == 100 /* PROV_R_BAD_DECRYPT */;
}

// The state callbacks share during one perform.
struct TransferState {
  const HttpTransfer* transfer = nullptr;
  CURL* handle = nullptr;
  HttpResponse* response = nullptr;
  HttpResult result;
  // The first exception thrown inside any callback, raised by PerformOnce after curl_easy_perform
  // returns.
  std::exception_ptr failure;
  // Text from SslContextCallback; when set, PerformHttp reports it instead of curl's own message.
  std::string tlsError;
  bool badKeyPassword = false;
  // Status of the latest status line seen by HeaderCallback, so after redirects it is the final
  // reply's.
  int currentStatus = 0;
  bool sinkStarted = false;
  bool sinking = false;

  // Only meaningful inside a catch block, where current_exception is set. The earliest failure is
  // kept and later ones are dropped.
  void Fail() noexcept {
    if (!failure) failure = std::current_exception();
  }
};

// Only these statuses send the body to the sink. Redirect and error bodies go to response content
// instead, cut to errorBodyLimit.
bool SunkStatus(int status) { return status == 200 || status == 204 || status == 206; }

// Returns the number of password bytes copied, cut to OpenSSL's buffer size; 0 means no password.
// The local copy is wiped afterwards. A handler's exception is kept so SslContextCallback can
// abort the transfer.
int PasswordCallback(char* buffer, int size, int, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  try {
    const auto& handler = state->transfer->tls.onGetPrivateKeyPassword;
    // Both an absent handler holder and an empty function mean no password is offered.
    if (!handler || !*handler) return 0;
    std::string password = (*handler)(state->transfer->tls.clientCertificateFile);
    int length = static_cast<int>(std::min<size_t>(password.size(), static_cast<size_t>(size)));
    std::memcpy(buffer, password.data(), static_cast<size_t>(length));
    OPENSSL_cleanse(password.data(), password.size());
    return length;
  } catch (...) {
    state->Fail();
    return 0;
  }
}

// Loads the client certificate and key into libcurl's SSL_CTX ourselves, so that the key's
// password comes from our handler and a wrong one is known for what it is.
CURLcode SslContextCallback(CURL*, void* sslContext, void* userData) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  const HttpTlsSettings& tls = state->transfer->tls;
  // With either file unset, nothing is loaded here and curl uses the context as it is.
  if (tls.clientCertificateFile.empty() || tls.clientKeyFile.empty()) return CURLE_OK;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // Clearing first makes the errors read below belong only to these loads.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context, tls.clientCertificateFile.c_str()) != 1) {
    state->tlsError = "Unable to load the client certificate " + tls.clientCertificateFile + ": " + OpenSslErrorText();
    return CURLE_SSL_CERTPROBLEM;
  }
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(tls.clientKeyFile.c_str(), "r"));
  if (!bio) {
    state->tlsError = "Unable to read the client key " + tls.clientKeyFile + ": " + OpenSslErrorText();
    return CURLE_SSL_CERTPROBLEM;
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, state));
  if (!key) {
    // A handler exception aborts the transfer, so PerformOnce rethrows it rather than reporting a
    // TLS error.
    if (state->failure) return CURLE_ABORTED_BY_CALLBACK;
    // The decoders try every format in turn: a wrong password shows somewhere in the queue.
    bool badDecrypt = false;
    // Peeks each queued error, then pops it, so the whole queue is scanned and left empty.
    for (unsigned long code; (code = ERR_peek_error()) != 0; ERR_get_error()) badDecrypt = badDecrypt || IsBadDecrypt(code);
    if (badDecrypt) {
      state->badKeyPassword = true;
      // The text callers have always matched a wrong key password by.
      state->tlsError = "Unable to decrypt the client key " + tls.clientKeyFile + ": EVP_DecryptFinal_ex:bad decrypt";
      ERR_clear_error();
    } else {
      // Without a password fault the key may be DER rather than PEM, so the file is rewound and
      // decoded again without a password.
      BIO_reset(bio.get());
      key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
      if (!key) state->tlsError = "Unable to read the client key " + tls.clientKeyFile + ": " + OpenSslErrorText();
    }
    if (!key) return CURLE_SSL_CERTPROBLEM;
  }
  // SSL_CTX_check_private_key fails when the key does not belong to the loaded certificate.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    state->tlsError = "The client key " + tls.clientKeyFile + " does not match the certificate: " + OpenSslErrorText();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Decides once per perform, on the first body byte, using the status then known. So Start is
// called at most once, with the final reply's status.
void StartSinkOnce(TransferState& state) {
  if (state.sinkStarted) return;
  state.sinkStarted = true;
  state.sinking = state.transfer->sink && SunkStatus(state.currentStatus);
  if (state.sinking) state.transfer->sink->Start(state.currentStatus);
}

// Returning length accepts the data, while CURL_WRITEFUNC_ERROR makes curl abort. Every body byte
// is counted in received, whether sunk or kept.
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
      // Example: errorBodyLimit 1000, content 900 and a 300-byte chunk give room 100, so 100 bytes
      // are kept. The callback still returns 300, so the transfer goes on. The min keeps room at 0
      // rather than wrapping when content is already over the limit.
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
      // The three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. A line
      // with no space gives 0.
      state->currentStatus = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    // Line endings are stripped, so headers holds one header per line ending in '\n'. The blank
    // line that ends the block adds nothing.
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") line.remove_suffix(2);
    else if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty()) {
      state->response->headers.append(line);
      state->response->headers += '\n';
    }
    return length;
  } catch (...) {
    state->Fail();
    // A return other than length makes curl abort the transfer.
    return 0;
  }
}

int ProgressCallback(void* userData, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t, curl_off_t) noexcept {
  auto* state = static_cast<TransferState*>(userData);
  try {
    const HttpTransfer& transfer = *state->transfer;
    // Reports only while the body goes to the sink, so redirect and error bodies are not shown as
    // file progress. A non-zero return aborts the transfer.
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

// These overloads pass long or char* exactly as the variadic curl_easy_setopt expects. Their
// return codes are ignored.
void Set(CURL* handle, CURLoption option, long value) { curl_easy_setopt(handle, option, value); }
void Set(CURL* handle, CURLoption option, const char* value) { curl_easy_setopt(handle, option, value); }

struct PerformOutcome {
  CURLcode code = CURLE_OK;
  std::string curlError;
  bool proxyRefused = false;  // no connection to the proxy, or it answered CONNECT with an error
};

// One attempt on a fresh handle. The callbacks receive &state, which the caller owns and which
// outlives the perform. A callback exception is rethrown in preference to curl's code.
PerformOutcome PerformOnce(const HttpTransfer& transfer, HttpResponse& response, TransferState& state) {
  GlobalInit();
  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw EHttpConnectionError("Unable to create an HTTP client");
  CURL* curl = handle.get();
  state.handle = curl;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  Set(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  Set(curl, CURLOPT_URL, transfer.url.c_str());
  Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // maxRedirects of 0 turns following off; otherwise curl stops after that many redirects.
  Set(curl, CURLOPT_FOLLOWLOCATION, transfer.maxRedirects > 0 ? 1L : 0L);
  Set(curl, CURLOPT_MAXREDIRS, static_cast<long>(transfer.maxRedirects));
  // The proxy environment is ignored: an empty text means a direct connection.
  Set(curl, CURLOPT_PROXY, transfer.proxy.c_str());
  if (!transfer.proxy.empty()) {
    // The tunnel makes curl send CONNECT even for http URLs. Suppressing CONNECT headers keeps the
    // proxy's reply out of HeaderCallback, so it does not replace the server's headers.
    Set(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    Set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  // Limits the connection time and stalls, not the whole transfer. The transfer aborts when under
  // 1 byte per second for ceil(timeoutMs/1000) seconds, at least 1; for example 2500 ms gives 3
  // seconds.
  if (transfer.timeoutMs > 0) {
    Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeoutMs));
    Set(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Set(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((transfer.timeoutMs + 999) / 1000)));
  }
  if (!transfer.userAgent.empty()) Set(curl, CURLOPT_USERAGENT, transfer.userAgent.c_str());
  if (transfer.acceptGzip) Set(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!transfer.user.empty()) {
    Set(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    Set(curl, CURLOPT_USERNAME, transfer.user.c_str());
    Set(curl, CURLOPT_PASSWORD, transfer.password.c_str());
  }
  if (transfer.maxBytesPerSecond > 0)
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(transfer.maxBytesPerSecond));
  if (transfer.wantFileTime) Set(curl, CURLOPT_FILETIME, 1L);
  // A larger receive buffer lets the write callback pass bigger pieces to the sink.
  if (transfer.sink) Set(curl, CURLOPT_BUFFERSIZE, 256L * 1024);

  // TLS
  const HttpTlsSettings& tls = transfer.tls;
  // Checks are turned off only when TLS is enabled and errors are to be ignored. Otherwise peer
  // and host are verified against caFile or the system bundle, and CAPATH is cleared so only that
  // file counts.
  if (tls.enabled && tls.ignoreCertificateErrors) {
    Set(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    Set(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    Set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string caFile = tls.caFile.empty() ? GetSystemCABundlePath() : tls.caFile;
    Set(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (tls.enabled && !tls.pinnedPublicKey.empty()) Set(curl, CURLOPT_PINNEDPUBLICKEY, tls.pinnedPublicKey.c_str());
  // Installed on every transfer; the callback returns early when no client certificate is set.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &state);

  // Method and body
  const std::string& method = transfer.method;
  // HEAD neither sends nor reads a body. Methods other than GET and POST go through CUSTOMREQUEST.
  // POST always sends its body, even an empty one, while others send one only when it is
  // non-empty.
  if (method == "HEAD") {
    Set(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    Set(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") Set(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !transfer.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.body.data());
    }
  }
  // headerList and headers point to the same list. release before reset stops the deleter from
  // freeing the list it is handed again. On a failed append, the old list stays owned and is
  // freed.
  curl_slist* headerList = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList, line.c_str());
    if (!grown) throw EHttpConnectionError("Out of memory");
    headerList = grown;
    headers.release();
    headers.reset(headerList);
  };
  for (const std::string& line : transfer.headers)
    if (!line.empty()) append(line);
  if (!transfer.contentType.empty() && !transfer.body.empty()) append("Content-Type: " + transfer.contentType);
  // An empty "Expect:" removes curl's Expect: 100-continue header, so a body is sent without
  // waiting for the server.
  append("Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
  if (transfer.onProgress) {
    Set(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  }

  PerformOutcome outcome;
  outcome.code = curl_easy_perform(curl);
  // The error buffer's detailed text is preferred; otherwise curl's generic text for the code is
  // used.
  outcome.curlError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(outcome.code);
  if (state.failure) std::rethrow_exception(state.failure);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* contentType = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (outcome.code == CURLE_OK) {
    // A successful sunk reply with an empty body never ran WriteCallback. Starting the sink here
    // still gives it Start; HEAD is left out.
    if (!state.sinkStarted && transfer.sink && SunkStatus(static_cast<int>(status)) && method != "HEAD") {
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
      // The last report gives the file size as both done and total.
      int64_t file = state.result.received + (status == 206 ? transfer.resumeOffset : 0);
      transfer.onProgress(file, file, speed);
    }
  }
  response.status = static_cast<int>(status);
  response.contentType = contentType ? contentType : "";
  // When the server announced no length, the bytes received stand in for it.
  response.contentLength = length >= 0 ? length : static_cast<int64_t>(state.result.received);
  // The proxy counts as refused when it could not be reached or resolved, or when it answered
  // CONNECT with 300 or more.
  if (outcome.code != CURLE_OK && !transfer.proxy.empty()) {
    long connectCode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    outcome.proxyRefused =
        outcome.code == CURLE_COULDNT_CONNECT || outcome.code == CURLE_COULDNT_RESOLVE_PROXY || connectCode >= 300;
  }
  return outcome;
}

}  // namespace

std::string AddTrailingSlash(std::string_view url) {
  std::string result(url);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

// At most two attempts. A first 401 with an authorize handler that returns true leads to one retry
// with the headers and credentials the handler set; any later 401 is returned as it is. Errors
// name the redacted URL and prefer the TLS text.
HttpResult PerformHttp(const HttpTransfer& transfer, HttpResponse& response) {
  response.Clear();
  response.method = transfer.method;
  response.url = transfer.url;
  const HttpTransfer* current = &transfer;
  // Declared outside the loop because current points to it on the second attempt.
  HttpTransfer retry;
  for (int attempt = 0;; ++attempt) {
    TransferState state;
    state.transfer = current;
    state.response = &response;
    response.content.clear();
    response.headers.clear();
    PerformOutcome outcome = PerformOnce(*current, response, state);
    if (outcome.code != CURLE_OK) {
      // A wrong client key password is raised with its own flag and the TLS text alone, without
      // the URL.
      if (state.badKeyPassword) throw EHttpConnectionError(state.tlsError, false, true);
      std::string message = RedactUrl(transfer.url) + ": ";
      if (outcome.proxyRefused)
        throw EHttpConnectionError(AddTrailingSlash(RedactUrl(transfer.proxy)) + " proxy error [Refused - #9]: " +
                                       outcome.curlError,
                                   true);
      if (!state.tlsError.empty()) message += state.tlsError;
      else message += outcome.curlError;
      throw EHttpConnectionError(message);
    }
    // Resets the URL to the requested one, even after redirects.
    state.response->url = transfer.url;
    if (response.status != 401 || attempt > 0 || !transfer.onAuthorize || !*transfer.onAuthorize)
      return state.result;
    // The handler may change headers, user and password in request; the retry copies those changes
    // into its transfer.
    HttpRequestState request{transfer.method, transfer.url, transfer.headers, transfer.user, transfer.password, 401};
    if (!(*transfer.onAuthorize)(request, response.HeaderValue("WWW-Authenticate"))) return state.result;
    retry = transfer;
    retry.headers = std::move(request.headers);
    retry.user = std::move(request.user);
    retry.password = std::move(request.password);
    current = &retry;
  }
}

}  // namespace rz
