// The local-service client: one request routine and the token exchanges built on it.
#include "server/local_service.h"

#include <chrono>
#include <mutex>

#include "common/exit_lock.h"
#include "common/files.h"
#include "common/host_identity.h"
#include "common/keyed_mutexes.h"
#include "common/log/log.h"
#include "common/net/wait_time.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/settings/settings.h"
#include "common/text/utf8.h"
#include "http/http_client.h"
#include "server/pelk_server.h"
#include "server/service_token.h"

namespace rz::server {
namespace {

// Serialises the token exchanges with each service: an exchange waits for another one with the
// same service, never for one with another service that may be held up. Never destroyed: a
// daemon thread may still be in an exchange while the process exits. Held across the exchange's
// network wait, so taken with LockWithinTimeOut: a call waits for another thread's exchange no
// longer than its own time-out, and once the interpreter finalises not at all (common/exit_lock.h).
BasicKeyedMutexes<std::timed_mutex>& TokenLocks() {
  static constinit ForkSafeLazy<BasicKeyedMutexes<std::timed_mutex>> locks;
  return locks.Get();
}

constexpr const char* kNoTokenMessage = "Invalid service response for GetLocalServiceToken, no token.";
constexpr const char* kExchangeHolder = "Another thread's token exchange with the local service";

// A time-out of a call: below 1, the service time-out of the settings.
int TimeoutOrServiceMs(const PelkSettings& settings, int timeoutMs) {
  return timeoutMs < 1 ? SecondsAsMs(settings.ServiceTimeout) : timeoutMs;
}

std::string SecretBody(const SecretText& secret) {
  JsonDoc body = JsonDoc::NewObject();
  body.AddMember("secret", Variant::Text(secret.str()));
  return body.ToJson();
}

// PELKLocalGet with the settings given.
void LocalGet(http::HttpResponse& response, const PelkSettings& settings, const std::string& action,
              const std::string& token, const std::string& user, const SecretText& password, int timeoutMs,
              const std::string& body) {
  Log(LogLevel::Enter, "PELKLocalGet " + action + " timeoutMS " + std::to_string(timeoutMs));
  timeoutMs = TimeoutOrServiceMs(settings, timeoutMs);
  http::HttpTransfer transfer;
  transfer.url = LocalServiceURI(settings, action);
  transfer.timeoutMs = timeoutMs;
  // A service that trickles its reply is bounded as a whole, not only in each silence.
  transfer.floorBytesPerSecond = http::kDefaultFloorBytesPerSecond;
  transfer.maxRedirects = 0;
  // The service is another process: its reply is held whole, so it gets the server's bound.
  transfer.replyLimit = kServerReplyLimit;
  transfer.userAgent = http::GetDefaultUserAgent();
  std::string language = http::GetAcceptLanguage();
  if (!language.empty()) transfer.headers.push_back("Accept-Language: " + language);
  // One request per connection: the service closes it after the reply.
  transfer.headers.push_back("Connection: close");
  if (!token.empty()) transfer.headers.push_back("Authorization: Bearer " + token);
  if (!settings.DisableTls) {
    std::string caFile = MakePath({settings.PublicDir, "localservice.crt"});
    if (!FileExists(caFile)) throw EPelkException("Missing local service certificate " + caFile);
    transfer.tls.enabled = true;
    transfer.tls.caFile = caFile;
    transfer.tls.hostName = "127.0.0.1";
  }
  if (!user.empty()) {
    transfer.user = user;
    transfer.password = password;
  }
  if (!body.empty()) {
    transfer.method = "POST";
    transfer.body = body;
    transfer.contentType = "application/json";
  }
  response.Clear();
  Log(LogLevel::Debug, "Get " + action);
  try {
    http::PerformHttp(transfer, response);
  } catch (...) {
    Log(LogLevel::Debug, "Free client " + action);
    throw;
  }
  Log(LogLevel::Debug, "Result: " + action + " " + std::to_string(response.status) + " " +
                           std::string(Utf8FirstCharacters(response.content, 255)));
  Log(LogLevel::Debug, "Free client " + action);
  response.RaiseOnError();
  Log(LogLevel::Debug, "Done OK");
}

// Asks `action` for a token against a new secret, within `timeoutMs`; the reply parsed, and the
// token when it came. `callTimeoutMs`: the time-out of the call the exchange serves, which bounds
// its wait for another thread's exchange (both below 1: the service's).
SecretText ExchangeToken(const std::string& action, const std::string& user, const SecretText& password,
                         int timeoutMs, int callTimeoutMs, JsonDoc& reply) {
  SecretText secret = NewServiceSecret();
  SecretText body(SecretBody(secret));
  // The service the lock is taken for is the one asked: one copy of the settings serves both.
  PelkSettingsPtr settings = GetGlobalSettings();
  std::shared_ptr<std::timed_mutex> tokenLock = TokenLocks().For(LocalServiceURI(*settings, ""));
  std::unique_lock<std::timed_mutex> hold = LockWithinTimeOut(
      *tokenLock, std::chrono::milliseconds(TimeoutOrServiceMs(*settings, callTimeoutMs)), kExchangeHolder);
  http::HttpResponse response;
  LocalGet(response, *settings, action, {}, user, password, timeoutMs, body.str());
  if (!JsonDoc::TryParse(response.content, reply)) return SecretText();
  std::optional<SecretText> token = TokenOfReply(reply, secret);
  if (!token) throw EPelkException(kNoTokenMessage);
  return std::move(*token);
}

// LocalServiceLogin inside its window, for a call whose time-out is `callTimeoutMs`.
SecretText Login(const std::string& user, const SecretText& password, int timeoutMs, std::vector<std::string>* groups,
                 int callTimeoutMs) {
  JsonDoc reply;
  SecretText token = ExchangeToken("login", user, password, timeoutMs, callTimeoutMs, reply);
  if (groups && !token.empty()) {
    groups->clear();
    if (const Variant* list = reply.Find("groups"); list && list->IsDocument() && list->Doc().IsArray())
      for (const Variant& item : list->Doc().Values()) groups->push_back(item.ToText());
  }
  return token;
}

// GetLocalServiceToken, for a call whose time-out is `callTimeoutMs`.
SecretText ProcessToken(int callTimeoutMs) {
  try {
    JsonDoc reply;
    return ExchangeToken("localtoken", GetUserAtDomain(), SecretText(), -1, callTimeoutMs, reply);
  } catch (const std::exception& failure) {
    Log(LogLevel::Debug, std::string("GetLocalServiceToken: ") + failure.what());
    return SecretText();
  }
}

}  // namespace

std::string LocalServiceURI(const PelkSettings& settings, const std::string& action) {
  return std::string(settings.DisableTls ? "http" : "https") + "://127.0.0.1:" + std::to_string(settings.ServicePort) +
         "/" + action;
}

void PELKLocalGet(http::HttpResponse& response, const std::string& action, const std::string& token,
                  const std::string& user, const SecretText& password, int timeoutMs, const std::string& body) {
  // One copy for the whole request: a reload on another thread cannot mix two settings.
  LocalGet(response, *GetGlobalSettings(), action, token, user, password, timeoutMs, body);
}

SecretText GetLocalServiceToken() { return ProcessToken(-1); }

SecretText LocalServiceLogin(const std::string& user, const SecretText& password, int timeoutMs,
                             std::vector<std::string>* groups, const NetworkWindow& window) {
  SecretText token;
  window([&] {
    token = Login(user, password, timeoutMs, groups, timeoutMs);
    return true;
  });
  return token;
}

http::HttpResponse LocalServiceGet(const LocalServiceRequest& request, const NetworkWindow& window) {
  http::HttpResponse response;
  window([&] {
    SecretText token;
    if (!request.token.empty())
      token = request.token;
    else if (!request.user.empty())
      token = Login(request.user, request.password, -1, nullptr, request.timeoutMs);
    else
      token = ProcessToken(request.timeoutMs);
    PELKLocalGet(response, request.action, token.str(), request.user, request.password, request.timeoutMs,
                 request.body);
    return true;
  });
  return response;
}

}  // namespace rz::server
