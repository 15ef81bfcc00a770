// OpenID Connect for a desktop user: discovery, the authorisation code through the browser and a
// loopback redirect listener, the code exchange, user information and introspection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/secret_text.h"
#include "common/values/json_doc.h"
#include "http/http_response.h"
#include "server/redirect_listener.h"

namespace rz::server {

// The settings, in declaration order, as they are read and written by name.
enum class OidcSetting {
  Scope, Issuer, RedirectUri, UsernameKey, AuthorizationEndpoint, TokenEndpoint, UserinfoEndpoint,
  IntrospectionEndpoint, EndSessionEndpoint, ClientId, ClientSecret, HttpProxy, VerifyCert, CallbackTimeout,
  UseragentMessage,
};
inline constexpr int kOidcSettingCount = 15;

// The setting of that name (ASCII case ignored); nothing for another name.
std::optional<OidcSetting> OidcSettingNamed(std::string_view name);
const char* OidcSettingName(OidcSetting setting);

// A setting given a value it cannot hold: callback_timeout that is not a decimal integer, or one
// outside the 32-bit range (OutOfRange). Nothing is changed.
class EOidcSettingValue : public EPelkException {
 public:
  EOidcSettingValue(std::string message, bool outOfRange) : EPelkException(std::move(message)), outOfRange_(outOfRange) {}
  bool OutOfRange() const noexcept { return outOfRange_; }

 private:
  bool outOfRange_;
};

class OpenIdConnectClient {
 public:
  OpenIdConnectClient();

  // A setting's value as text; an endpoint read empty is discovered first.
  std::string Get(OidcSetting setting);
  // callback_timeout takes a decimal integer text (an empty one changes nothing) and raises
  // EOidcSettingValue for another.
  void Set(OidcSetting setting, std::string value);
  int32_t CallbackTimeout() const { return callbackTimeout_; }
  void SetCallbackTimeout(int32_t seconds) { callbackTimeout_ = seconds; }

  // Settings from a JSON object's members or an ini section's keys; names that are not settings
  // are ignored. False when nothing could be read; EOidcSettingValue for a value refused.
  bool LoadFromJson(const JsonDoc& settings);
  bool LoadFromFile(const std::string& fileName, const std::string& section);

  // The discovered configuration, an empty object while discovery fails (tried again next time).
  JsonDoc Discover();
  // A redirect with the expected state arrived: its code.
  std::optional<std::string> ListenOAuth2CodeState();
  std::optional<std::string> GetAccessCode();
  // The provider's reply whatever its status; undefined (null) when it does not parse or the flow
  // gave no code.
  Variant ExchangeCodeForToken(const std::string& code);
  Variant UserInfo(const std::string& accessToken);
  Variant Introspect(const std::string& accessToken);

 private:
  http::HttpResponse DoRequest(const std::string& url, const std::string& method, std::string_view path,
                         std::string_view body, const std::string& bearer, const std::string& contentType);
  std::optional<RedirectListener> OpenListener();  // nothing when redirect_uri is unusable
  std::optional<std::string> AwaitCode(RedirectListener& listener);
  Variant BearerGet(OidcSetting endpoint, const std::string& accessToken);
  std::string& Field(OidcSetting setting);

  std::string values_[kOidcSettingCount];
  int32_t callbackTimeout_ = 60;
  std::recursive_mutex lock_;  // discovery and the endpoints
  JsonDoc discovered_;
  std::string expectedState_;
  SecretText accessToken_;
  bool accessTokenOverHttps_ = false;  // it came from an https token endpoint: never sent in clear
};

// The claims of a JSON Web Token, its signature not checked; nothing when it cannot be read.
std::optional<JsonDoc> JwtUnsafeParse(std::string_view token);

}  // namespace rz::server
