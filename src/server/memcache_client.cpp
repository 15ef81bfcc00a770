// The cache-service client: requests over one kept connection, login with the token file, and the
// retry after a refused token.
#include "server/memcache_client.h"

#include "common/exception_message.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "common/text/ascii.h"
#include "common/text/text_numbers.h"
#include "crypto/passwords.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "http/url_encoding.h"
#include "server/pelk_server.h"
#include "server/service_token.h"

namespace rz::server {
namespace {

constexpr const char* kCountKey = "_#PMC_COUNT_";
// The service runs on this machine: a reply that comes slower than this on average is a service
// that hangs. The time-out bounds the whole exchange, which gets this rate's time for the bytes
// that came (a large value is not cut; a trickle is).
constexpr int64_t kCacheFloorBytesPerSecond = int64_t{1} << 20;

std::string KeyQuery(const std::string& key) { return "?key=" + http::UrlEncodeForm(key); }

void LogError(const std::string& text) { Log(LogLevel::Error, text); }

// A failure that a second attempt would only repeat: a time-out (the service hangs, and each
// attempt holds the caller, and the interpreter lock, for the whole time-out) or a reply refused
// as too large.
bool IsFinal(const std::exception& failure) {
  const auto* transfer = dynamic_cast<const http::EHttpConnectionError*>(&failure);
  if (!transfer) return false;
  using Stage = http::EHttpConnectionError::Stage;
  return transfer->GetStage() == Stage::TimedOut || transfer->GetStage() == Stage::ReplyTooLarge;
}

}  // namespace

std::string MemcacheUserName() { return ProcessUserName(); }

PelkMemcacheClient::PelkMemcacheClient(std::string port, bool useTls, int timeoutMs, bool loginRequired)
    : timeoutMs_(timeoutMs), useTls_(useTls), loginRequired_(loginRequired) {
  SetPort(std::move(port));
}

void PelkMemcacheClient::SetPort(std::string port) {
  std::optional<uint16_t> number = http::ParsePortNumber(port);
  // The token was handed out by the service on the old port: another port may be another
  // program's, which must not get it. The next Connect logs in there when a login is needed.
  if (number != portNumber_) token_.Wipe();
  port_ = std::move(port);
  portNumber_ = number;
}

PelkMemcacheClient::~PelkMemcacheClient() = default;

std::string PelkMemcacheClient::BaseUrl() const {
  // The port goes into the URL: any text but a port number could point it elsewhere.
  if (!portNumber_) throw EPelkException("Invalid port '" + port_ + "': a number from 1 to 65535 is expected");
  return std::string(useTls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(*portNumber_) + "/";
}

http::HttpResponse PelkMemcacheClient::Send(const char* method, const std::string& target, std::string_view body,
                                      bool keepAlive) {
  if (!client_) {
    client_ = std::make_unique<http::HttpClient>();
    clientPort_ = port_;
  }
  http::HttpTransfer transfer;
  transfer.method = method;
  transfer.url = BaseUrl() + target;
  transfer.timeoutMs = timeoutMs_;
  transfer.floorBytesPerSecond = kCacheFloorBytesPerSecond;
  transfer.maxRedirects = 0;
  // Bounded as the management server's replies are: a longer reply fails the operation, LastError
  // telling why, before it can take the process's memory.
  transfer.replyLimit = kServerReplyLimit;
  transfer.headers.push_back(keepAlive ? "Connection: keep-alive" : "Connection: close");
  if (keepAlive) transfer.headers.push_back("Keep-Alive: 10000");
  if (!token_.empty()) transfer.headers.push_back("Authorization: Bearer " + token_.str());
  if (body.data()) {
    transfer.body = body;
    transfer.contentType = "application/binary";
  }
  if (useTls_) {
    transfer.tls.enabled = true;
    transfer.tls.hostName = "127.0.0.1";
  }
  http::HttpResponse response;
  // The cache answers many small requests on this machine: the kept-connection exchange spares
  // each of them libcurl's per-transfer work.
  client_->PerformOnKeptConnection(transfer, response);
  return response;
}

void PelkMemcacheClient::ForgetTokenOnRefusal(int status) {
  if (status != 401 && status != 403) return;
  token_.Wipe();
  lastError_ = "Unauthorized";
  LogError(lastError_);
}

void PelkMemcacheClient::ConnectionFailed(const std::exception& failure) {
  client_.reset();
  LogError(std::string("Unable to connect to memcache server: ") + failure.what());
  lastError_ = MessageOf(failure);
}

bool PelkMemcacheClient::Connect() {
  // The engine reopens a dropped connection by itself; a port change needs a new client.
  if (client_ && clientPort_ != port_) client_.reset();
  try {
    BaseUrl();  // a port that is not one fails here, before anything is sent
    if (!loginRequired_ || !token_.empty() || Login()) return true;
    if (lastError_.empty()) lastError_ = "Unable to get auth token";
    return false;
  } catch (const std::exception& failure) {
    ConnectionFailed(failure);
    return false;
  }
}

bool PelkMemcacheClient::Login() {
  SecretText secret(crypto::GenerateRandomPassword(20));
  std::string path;
  lastError_.clear();  // Connect names a failure that leaves no text of its own
  try {
    http::HttpResponse reply = Send(
        "GET", "login?user=" + http::UrlEncodeForm(MemcacheUserName()) + "&secret=" + http::UrlEncodeForm(secret.str()),
        {}, false);
    if (reply.status != 200) return false;
    path = std::string(TrimAscii(reply.content));
    if (path.empty()) {
      loginRequired_ = false;
      return true;
    }
    // Read only when it is a small regular file of ours, deleted only once it decrypted: the path
    // comes off the wire.
    std::optional<SecretText> token = TakeTokenFile(path, secret);
    if (!token) {
      lastError_ = "Token file " + path + " does not exist";
      LogError(lastError_);
      return false;
    }
    token_ = std::move(*token);
    return true;
  } catch (const std::exception& failure) {
    lastFailureFinal_ = IsFinal(failure);
    lastError_ = MessageOf(failure);
    LogError(lastError_);
    return false;
  }
}

std::optional<http::HttpResponse> PelkMemcacheClient::Exchange(const char* method, const std::string& target,
                                                         std::string_view body) {
  lastFailureFinal_ = false;
  if (!Connect()) return std::nullopt;
  try {
    http::HttpResponse reply = Send(method, target, body);
    ForgetTokenOnRefusal(reply.status);
    return reply;
  } catch (const std::exception& failure) {
    // The engine connects on its first request: a refused or dropped connection shows here.
    lastFailureFinal_ = IsFinal(failure);
    ConnectionFailed(failure);
    return std::nullopt;
  }
}

bool PelkMemcacheClient::SetValue(const std::string& key, std::string_view value, int64_t ttl) {
  if (!value.data()) value = std::string_view("", 0);  // an empty value is still a body
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<http::HttpResponse> reply = Exchange("POST", KeyQuery(key) + "&ttl=" + std::to_string(ttl), value);
    if (!reply) {
      if (lastFailureFinal_) break;
      continue;
    }
    lastError_ = reply->content;
    if (reply->status == 200) return true;
  }
  return false;
}

std::string PelkMemcacheClient::GetValue(const std::string& key, std::string_view defaultValue) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Log(LogLevel::Debug, "get " + key);
    std::optional<http::HttpResponse> reply = Exchange("GET", KeyQuery(key));
    if (!reply) {
      if (lastFailureFinal_) break;
      continue;
    }
    if (reply->status == 200) return std::move(reply->content);
    if (reply->status != 404) {
      lastError_ = "Http Error getting " + key + ": " + std::to_string(reply->status);
      LogError(lastError_);
    }
    break;
  }
  return std::string(defaultValue);
}

bool PelkMemcacheClient::DeleteKey(const std::string& key) {
  std::optional<http::HttpResponse> reply = Exchange("DELETE", KeyQuery(key));
  if (!reply) return false;
  lastError_ = reply->content;
  return reply->status == 200;
}

bool PelkMemcacheClient::HasKey(const std::string& key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<http::HttpResponse> reply = Exchange("HEAD", KeyQuery(key));
    if (!reply) {
      if (lastFailureFinal_) break;
      continue;
    }
    if (reply->status == 200) return true;
    if (reply->status == 404) return false;
  }
  return false;
}

int64_t PelkMemcacheClient::Count() {
  std::string text = GetValue(kCountKey, "0");
  std::optional<int64_t> count = ParseInt64(text);
  if (!count) throw EPelkException("'" + text + "' is not a valid integer value");
  return *count;
}

}  // namespace rz::server
