// What the server tells about itself: the ping with its uuid, availability (at most one ping
// every 5 seconds) and the global configuration, kept once it was read.
#include <chrono>

#include "server/pelk_server.h"

namespace rz::server {
namespace {

// A ping for availability is sent only when more than this many milliseconds have passed since the
// last one that IsServerAvailable recorded.
constexpr int64_t kAvailabilityPingIntervalMs = 5000;

// Uses the steady clock, so changes to the wall clock neither shorten nor stretch the interval
// between availability pings.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

SuperObjectPtr PelkServer::Ping(int32_t timeoutMS, bool withVersion) {
  // A positive timeoutMS replaces the default timeout for this one call only; the previous value
  // is put back after the call, even when the request failed and its exception was caught.
  int32_t previous = defaultTimeOutMS_;
  if (timeoutMS > 0) SetDefaultTimeOutMS(timeoutMS);
  SuperObjectPtr reply;
  try {
    reply = JsonGetSO("ping", {Variant::Text("with_version"), Variant::Text(withVersion ? "1" : "0")});
  } catch (const std::exception& error) {
    Log(LogLevel::Debug, std::string("TPelkServer.Ping: ") + error.what());
    reply = nullptr;
  }
  if (timeoutMS > 0) SetDefaultTimeOutMS(previous);
  // The uuid changes only on a successful reply, so a failed ping leaves the uuid from the last
  // successful one in place.
  if (reply && reply->IsObject() && reply->B("success")) {
    std::lock_guard<std::recursive_mutex> guard(requestLock_);
    serverUUID_ = reply->S("result.uuid");
  }
  return reply;
}

std::string PelkServer::GetServerUUID() {
  // An empty uuid triggers a ping with the current default timeout; if that ping fails, the result
  // is still empty.
  if (serverUUID_.empty()) Ping(-1, false);
  return serverUUID_;
}

bool PelkServer::IsServerAvailable() {
  try {
    int64_t now = MonotonicMs();
    // lastPingMs_ of 0 means no ping yet. Example: a ping at 10000 ms and now at 14000 ms gives a
    // gap of 4000, which is not over 5000, so no ping is sent; at 15001 ms one is. The time is
    // stored before Ping runs, so a ping that throws still starts a new interval.
    if (lastPingMs_ == 0 || now - lastPingMs_ > kAvailabilityPingIntervalMs) {
      lastPingMs_ = now;
      Ping(-1, true);
    }
    return !serverUUID_.empty();
  } catch (const http::EHTTPException&) {
    return false;
  }
}

JsonDoc PelkServer::GetServerGlobalConfig() {
  // Only a non-empty object counts as cached, so the empty object stored after a failed read makes
  // the next call ask the server again.
  if (globalConfig_.IsObject() && globalConfig_.Count() > 0) return globalConfig_;
  JsonDoc reply;
  JsonGetDVSimple(reply, "api/v3/global_config", {}, "GET");
  const Variant* success = reply.IsObject() ? reply.Find("success") : nullptr;
  const Variant* result = reply.IsObject() ? reply.Find("result") : nullptr;
  if (success && success->AsBoolean() && result && result->IsDocument() && result->Doc().IsObject()) {
    globalConfig_ = result->Doc();
    // A flag the server leaves out is added as true; a flag the server sends keeps its own value.
    for (const char* flag : {"mivs_enable", "pelkwua_enable", "reporting_enable", "repo_rules_enable", "repo_sync_enable"})
      if (!globalConfig_.Find(flag)) globalConfig_.AddMember(flag, Variant::Boolean(true));
  } else {
    globalConfig_ = JsonDoc::NewObject();
  }
  return globalConfig_;
}

}  // namespace rz::server
