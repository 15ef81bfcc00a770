// The OpenID Connect client. The provider's certificate is checked unless verify_cert is "0":
// the token request carries the client secret and the code.
#include "server/oidc_client.h"

#include <algorithm>

#include "common/files.h"
#include "common/log/log.h"
#include "common/settings/ini_file.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/ident_alphabet.h"
#include "common/text/text_numbers.h"
#include "common/text/utf8.h"
#include "crypto/random_bytes.h"
#include "http/http_client.h"
#include "http/http_url.h"
#include "http/url_encoding.h"
#include "server/browser.h"
#include "server/redirect_listener.h"

namespace rz::server {
namespace {

// Indexed by OidcSetting's numeric value: OidcSettingNamed returns the index of the matching name
// and OidcSettingName reads the name back by index, so this order must match the enumeration's
// order exactly.
constexpr const char* kNames[kOidcSettingCount] = {
    "scope", "issuer", "redirect_uri", "username_key", "authorization_endpoint", "token_endpoint",
    "userinfo_endpoint", "introspection_endpoint", "end_session_endpoint", "client_id", "client_secret",
    "http_proxy", "verify_cert", "callback_timeout", "useragent_message"};

// The default useragent_message, handed to the redirect listener's wait as the page the browser
// gets once the redirect arrives; its script tries to close the window after five seconds.
constexpr const char* kClosingPage =
    "<html><body>\n<script>\nsetTimeout(function() {\n    window.close()\n}, 5000);\n</script>\n"
    "You can close this window.</body></html>";

// A provider's replies (discovery document, tokens, user information) are small JSON documents:
// far more than any of them is not held.
constexpr size_t kProviderReplyLimit = size_t{4} << 20;
// Each request keeps the interpreter lock: a provider that sends a byte now and then, each
// within the time-out, must not hold it much longer than the time-out.
constexpr int kProviderTimeoutMs = 60000;

// Discover appends either the HTTP status or the exception's text to this prefix, and in both
// cases resets the cached document to an empty object, so a later endpoint lookup asks the issuer
// again.
constexpr const char* kDiscoveryFailure = "Unable to discover OpenID configuration through .well-known/openid-configuration: ";

// Relies on the endpoint settings lying together in OidcSetting, from AuthorizationEndpoint to
// EndSessionEndpoint; only these are filled from the discovery document by Get when they are
// empty.
bool IsEndpoint(OidcSetting setting) {
  return setting >= OidcSetting::AuthorizationEndpoint && setting <= OidcSetting::EndSessionEndpoint;
}

// Each of the 20 random bytes is mapped by IdentCharacter to one character, giving a 20-character
// state that GetAccessCode stores and AwaitCode requires back unchanged.
std::string RandomState() {
  std::string state = crypto::RandomBytes(20);
  for (char& c : state) c = IdentCharacter(static_cast<uint8_t>(c));
  return state;
}

// Names are written as given and only values are form-encoded, joined by '&'; a pair with an empty
// value still appears as "name=", and an empty list gives an empty text.
std::string FormEncode(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += std::string(name) + "=" + http::UrlEncodeForm(value);
  }
  return out;
}

// A body that does not parse as JSON gives an empty Variant rather than an exception, so the
// callers return it unchanged to their own callers.
Variant ParseReply(const std::string& content) {
  try {
    return JsonDoc::ParseValue(content);
  } catch (const EJsonParseError&) {
    return Variant();
  }
}

// "host:port" without a scheme is an http address, as the redirect URIs made from a port are.
std::optional<http::ParsedUrl> ParseRedirectUri(const std::string& uri) {
  if (uri.find("://") == std::string::npos) return http::ParseHttpUrl("http://" + uri);
  return http::ParseHttpUrl(uri);
}

// A number cut to 32 bits would be another time-out, a negative one ending the wait at once.
// Nothing for an empty text (a null member of a provider's settings): the value stays.
std::optional<int32_t> ParseCallbackTimeout(std::string_view text) {
  std::string_view trimmed = TrimAscii(text);
  if (trimmed.empty()) return std::nullopt;
  if (std::optional<int32_t> seconds = ParseInt32(trimmed)) return *seconds;
  // At most 40 characters of the value go into the message, so a very long setting does not flood
  // it.
  std::string quoted = "'" + std::string(Utf8Head(trimmed, 40)) + "'";
  std::string_view digits = trimmed;
  // The sign is stripped only to tell the two failures apart: "-99999999999" is all digits after
  // it and raises with the out-of-range flag true, while "12s" raises as not an integer with the
  // flag false.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), IsAsciiDigit))
    throw EOidcSettingValue("callback_timeout " + quoted + " is out of the 32-bit integer range", true);
  throw EOidcSettingValue("callback_timeout " + quoted + " is not an integer", false);
}

}  // namespace

// Matched case-insensitively over ASCII, first match winning; a name that is no setting gives
// nothing, which lets both loaders skip unknown keys.
std::optional<OidcSetting> OidcSettingNamed(std::string_view name) {
  for (int i = 0; i < kOidcSettingCount; ++i)
    if (SameTextAscii(name, kNames[i])) return static_cast<OidcSetting>(i);
  return std::nullopt;
}

// No range check: the setting must be one of the kOidcSettingCount values, or the array is read
// out of bounds.
const char* OidcSettingName(OidcSetting setting) { return kNames[static_cast<int>(setting)]; }

// The discovery cache starts as an empty object, which Discover treats as not yet fetched; the
// other defaults stand until loading or Set replaces them.
OpenIdConnectClient::OpenIdConnectClient() : discovered_(JsonDoc::NewObject()) {
  Field(OidcSetting::Scope) = "openid";
  Field(OidcSetting::RedirectUri) = "http://127.0.0.1:8095/callback";
  Field(OidcSetting::UsernameKey) = "preferred_username";
  Field(OidcSetting::UseragentMessage) = kClosingPage;
}

// The stored text only, with neither discovery nor locking; Get adds both, and only for endpoints.
std::string& OpenIdConnectClient::Field(OidcSetting setting) { return values_[static_cast<int>(setting)]; }

std::string OpenIdConnectClient::Get(OidcSetting setting) {
  if (setting == OidcSetting::CallbackTimeout) return std::to_string(callbackTimeout_);
  // An empty endpoint is looked up in the discovery document under lock_ and the text found is
  // stored, so later calls skip the lookup; an endpoint the document lacks stays empty and is
  // looked up again on the next call.
  if (IsEndpoint(setting)) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Field(setting).empty()) {
      JsonDoc configuration = Discover();
      const Variant* value = configuration.Find(OidcSettingName(setting));
      Field(setting) = value ? value->ToText() : std::string();
    }
    return Field(setting);
  }
  return Field(setting);
}

void OpenIdConnectClient::Set(OidcSetting setting, std::string value) {
  if (setting == OidcSetting::CallbackTimeout) {
    // An empty text keeps the current time-out; an invalid one raises EOidcSettingValue from
    // ParseCallbackTimeout before the assignment, so the time-out stays as it was.
    callbackTimeout_ = ParseCallbackTimeout(value).value_or(callbackTimeout_);
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Field(setting) = std::move(value);
}

// Only an object is loaded; members that name no setting are skipped and each known one is set
// from its value's text form, in order, so a later duplicate name overrides an earlier one.
bool OpenIdConnectClient::LoadFromJson(const JsonDoc& settings) {
  if (!settings.IsObject()) return false;
  for (size_t i = 0; i < settings.Count(); ++i)
    if (std::optional<OidcSetting> setting = OidcSettingNamed(settings.Name(i)))
      Set(*setting, settings.Value(i).ToText());
  return true;
}

bool OpenIdConnectClient::LoadFromFile(const std::string& fileName, const std::string& section) {
  // Reads at most kConfigFileReadLimit. Text that parses as JSON is loaded as JSON and `section`
  // is ignored, and a JSON text that is no object returns false without trying the ini form;
  // otherwise only the named ini section counts.
  std::optional<std::string> text = TryFileToString(fileName, kConfigFileReadLimit);
  if (!text) return false;
  JsonDoc json;
  if (JsonDoc::TryParse(*text, json)) return LoadFromJson(json);
  KivInifiles ini(fileName, false);
  if (!ini.SectionExists(section)) return false;
  for (const auto& [key, value] : ini.ReadSectionValues(section))
    if (std::optional<OidcSetting> setting = OidcSettingNamed(key)) Set(*setting, value);
  return true;
}

http::HttpResponse OpenIdConnectClient::DoRequest(const std::string& url, const std::string& method,
                                                  std::string_view path, std::string_view body,
                                                  const std::string& bearer, const std::string& contentType) {
  http::HttpResponse response;
  std::optional<http::ParsedUrl> parsed = http::ParseHttpUrl(url);
  // Anything but an http or https URL gives the untouched default response, with no request made.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return response;
  std::string target = url;
  // With a path, trailing slashes of the URL and leading slashes of the path are dropped and one
  // slash put between: issuer "X/" with "/.well-known/openid-configuration" gives
  // "X/.well-known/openid-configuration".
  if (!path.empty()) {
    while (!target.empty() && target.back() == '/') target.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    target += "/" + std::string(path);
  }
  http::HttpTransfer transfer;
  transfer.method = method;
  transfer.url = target;
  transfer.headers.push_back("Accept: application/json");
  if (!bearer.empty()) transfer.headers.push_back("Authorization: Bearer " + bearer);
  transfer.proxy = Field(OidcSetting::HttpProxy);
  transfer.timeoutMs = kProviderTimeoutMs;
  transfer.floorBytesPerSecond = http::kDefaultFloorBytesPerSecond;
  transfer.replyLimit = kProviderReplyLimit;
  transfer.userAgent = http::GetDefaultUserAgent();
  if (!body.empty()) {
    transfer.body = body;
    transfer.contentType = contentType;
  }
  // The rule is set for plain http too: a redirect to https follows it.
  const std::string& verify = Field(OidcSetting::VerifyCert);
  transfer.tls.enabled = parsed->IsHttps();
  transfer.tls.hostName = parsed->host;
  // verify_cert "0" turns certificate checks off, warning only when the request is https; any
  // other value is taken as the path of the CA file.
  if (verify == "0") {
    if (transfer.tls.enabled)
      Log(LogLevel::Warning, "OpenID: the certificate of " + parsed->host + " is not checked (verify_cert 0)");
    transfer.tls.ignoreCertificateErrors = true;
  } else {
    transfer.tls.caFile = verify;  // empty: the system's trusted authorities
  }
  // Only scheme, host, port and the added path are logged; the URL's own path and query are left
  // out.
  Log(LogLevel::Debug, "OpenID: " + method + " request " + parsed->scheme + "://" + parsed->host + ":" + parsed->port +
                           "/" + std::string(path));
  // A new client for each request: no connection is kept between provider calls.
  http::HttpClient client;
  client.Perform(transfer, response);
  return response;
}

JsonDoc OpenIdConnectClient::Discover() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A non-empty cached object is returned as it is; an empty one, at start or after a failure,
  // sends the request again. lock_ is recursive because Get holds it while it calls Discover.
  if (discovered_.IsObject() && discovered_.Count() > 0) return discovered_;
  try {
    http::HttpResponse response =
        DoRequest(Field(OidcSetting::Issuer), "GET", "/.well-known/openid-configuration", {}, {}, {});
    JsonDoc document;
    if (response.status == 200 && JsonDoc::TryParse(response.content, document) && document.IsObject()) {
      discovered_ = std::move(document);
    } else {
      discovered_ = JsonDoc::NewObject();
      Log(LogLevel::Warning, std::string(kDiscoveryFailure) + "http status: " + std::to_string(response.status));
    }
  } catch (const std::exception& failure) {
    discovered_ = JsonDoc::NewObject();
    Log(LogLevel::Warning, std::string(kDiscoveryFailure) + failure.what());
  }
  return discovered_;
}

std::optional<RedirectListener> OpenIdConnectClient::OpenListener() {
  std::optional<http::ParsedUrl> uri = ParseRedirectUri(Field(OidcSetting::RedirectUri));
  if (!uri) return std::nullopt;
  std::optional<int64_t> port = ParseInt64(uri->port);
  // A port that is not a number, or lies outside 0 to 65535, gives no listener.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  if (!IsLoopbackHost(uri->host)) {
    // A listener on another interface would take a code from anyone on the network.
    Log(LogLevel::Error, "OpenID: the redirect URI must name a loopback address, not " + uri->host);
    return std::nullopt;
  }
  return RedirectListener(uri->host, static_cast<int>(*port));
}

std::optional<std::string> OpenIdConnectClient::AwaitCode(RedirectListener& listener) {
  std::optional<QueryParameters> parameters =
      listener.WaitForRedirect(callbackTimeout_, Field(OidcSetting::UseragentMessage));
  if (!parameters) return std::nullopt;
  auto state = parameters->find("state");
  // A missing state counts as an empty text and must equal expectedState_ exactly; a matching
  // redirect that has no code gives an empty code rather than nothing.
  if ((state == parameters->end() ? std::string() : state->second) != expectedState_) return std::nullopt;
  auto code = parameters->find("code");
  return code == parameters->end() ? std::string() : code->second;
}

// Checks against whatever state the last GetAccessCode set; it starts no browser itself.
std::optional<std::string> OpenIdConnectClient::ListenOAuth2CodeState() {
  std::optional<RedirectListener> listener = OpenListener();
  if (!listener) return std::nullopt;
  return AwaitCode(*listener);
}

std::optional<std::string> OpenIdConnectClient::GetAccessCode() {
  // A fresh state on each call, so a redirect left over from an earlier attempt fails the check in
  // AwaitCode.
  expectedState_ = RandomState();
  std::string query = "?" + FormEncode({{"response_type", "code"},
                                        {"client_id", Field(OidcSetting::ClientId)},
                                        {"redirect_uri", Field(OidcSetting::RedirectUri)},
                                        {"state", expectedState_},
                                        {"scope", Field(OidcSetting::Scope)}});
  // Get may run discovery here, before the listener is bound and the browser opened.
  std::string endpoint = Get(OidcSetting::AuthorizationEndpoint);
  if (endpoint.empty())
    throw EPelkException("Unable to get authorization_endpoint from issuer " +
                         http::RedactUrl(Field(OidcSetting::Issuer)));
  // The listener is bound before the browser starts, so that a quick redirect finds it.
  std::optional<RedirectListener> listener = OpenListener();
  if (!listener) return std::nullopt;
  OpenUrlInBrowser(endpoint + query);
  return AwaitCode(*listener);
}

Variant OpenIdConnectClient::ExchangeCodeForToken(const std::string& code) {
  // The kept token is wiped first, so a failed exchange leaves none. With no code given, one is
  // got through the browser flow, and a flow that yields nothing returns Null before any request
  // is sent.
  accessToken_.Wipe();
  std::string usedCode = code;
  if (usedCode.empty()) {
    std::optional<std::string> obtained = GetAccessCode();
    if (!obtained) return Variant::Null();
    usedCode = *obtained;
  }
  // The body carries the client secret and the code, so it is held as SecretText.
  SecretText body(FormEncode({{"grant_type", "authorization_code"},
                              {"code", usedCode},
                              {"client_id", Field(OidcSetting::ClientId)},
                              {"client_secret", Field(OidcSetting::ClientSecret)},
                              {"redirect_uri", Field(OidcSetting::RedirectUri)}}));
  std::string endpoint = Get(OidcSetting::TokenEndpoint);
  http::HttpResponse response = DoRequest(endpoint, "POST", {}, body.str(), {}, "application/x-www-form-urlencoded");
  Variant reply = ParseReply(response.content);
  // accessToken_ is set only from an object reply that has access_token, and accessTokenOverHttps_
  // records the token endpoint's scheme for BearerGet; the reply, error members included, is
  // returned either way.
  if (reply.IsDocument() && reply.Doc().IsObject())
    if (const Variant* token = reply.Doc().Find("access_token")) {
      accessToken_ = SecretText(token->ToText());
      std::optional<http::ParsedUrl> from = http::ParseHttpUrl(endpoint);
      accessTokenOverHttps_ = from && from->IsHttps();
    }
  return reply;
}

Variant OpenIdConnectClient::BearerGet(OidcSetting endpoint, const std::string& accessToken) {
  // A token passed in is used as it is; otherwise the kept one, and when none is kept a full code
  // exchange runs first. If that also fails, the request goes out without an Authorization header.
  std::string token = accessToken.empty() ? accessToken_.str() : accessToken;
  if (token.empty()) {
    ExchangeCodeForToken({});
    token = accessToken_.str();
  }
  // Get may run discovery when this endpoint is still empty.
  std::string url = Get(endpoint);
  // The token kept from an exchange over https stays off plain http: a caller who wants it sent
  // there passes it.
  if (accessToken.empty() && accessTokenOverHttps_) {
    std::optional<http::ParsedUrl> target = http::ParseHttpUrl(url);
    if (target && !target->IsHttps())
      throw EPelkException("The access token obtained over https is not sent over plain http to " + http::RedactUrl(url));
  }
  http::HttpResponse response = DoRequest(url, "GET", {}, {}, token, {});
  return ParseReply(response.content);
}

Variant OpenIdConnectClient::UserInfo(const std::string& accessToken) {
  return BearerGet(OidcSetting::UserinfoEndpoint, accessToken);
}

Variant OpenIdConnectClient::Introspect(const std::string& accessToken) {
  return BearerGet(OidcSetting::IntrospectionEndpoint, accessToken);
}

// Takes the text between the first and second dot, base64url-decodes it and parses it as JSON,
// with no check of the signature. "h.p.s" gives the claims in "p"; a token with no second dot, or
// a payload that does not decode, does not parse or is not an object, gives nothing.
std::optional<JsonDoc> JwtUnsafeParse(std::string_view token) {
  size_t first = token.find('.');
  if (token.empty() || first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<std::string> payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  JsonDoc claims;
  if (!payload || !JsonDoc::TryParse(*payload, claims) || !claims.IsObject()) return std::nullopt;
  return claims;
}

}  // namespace rz::server
