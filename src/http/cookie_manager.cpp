// Cookie parsing, matching and expiry.
#include "http/cookie_manager.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>
#include <ctime>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/values/json_writer.h"
#include "http/http_response.h"
#include "http/http_url.h"

namespace rz::http {
namespace {

constexpr std::string_view kSetCookiePrefix = "SET-COOKIE: ";

// Cookie lines are sent as request headers: a CR or LF inside a value would start a header of
// the server's choosing.
bool SafeHeaderText(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

// The rule that binds a kept cookie: to the origin (ParsedUrl::Origin) of the reply that set it,
// port included. A cookie a caller holds goes by HeldCookieGoesTo instead.
bool OfOrigin(const PelkCookie& cookie, const std::string& origin) { return cookie.origin == origin; }

// Paths are compared one way, byte for byte, for sending and for replacing alike: "/API" and
// "/api" are two paths to a server, and so two cookies.
bool SamePath(std::string_view a, std::string_view b) { return a == b; }

bool SentOnPath(const PelkCookie& cookie, std::string_view requestPath) {
  return cookie.path.empty() || cookie.path == "/" || SamePath(cookie.path, requestPath);
}

std::string_view WithoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// A host written as an address, in any form the resolver reads as one ("127.1" too): cookies
// match it exactly, never as a parent domain.
bool IsAddress(const std::string& host) {
  in_addr v4{};
  return host.find(':') != std::string::npos || inet_aton(host.c_str(), &v4) != 0;
}

// One host under its one spelling (CanonicalHost), a trailing dot dropped from both.
bool SameCookieHost(std::string_view a, std::string_view b) {
  return CanonicalHost(WithoutTrailingDot(a)) == CanonicalHost(WithoutTrailingDot(b));
}

// RFC 6265 section 5.1.3, on the one spelling of each side (CanonicalHost), a trailing dot
// dropped from both and a leading dot from the Domain (as section 5.2.3 reads the attribute).
bool DomainMatches(std::string_view host, std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  const std::string wanted = CanonicalHost(WithoutTrailingDot(domain));
  const std::string asked = CanonicalHost(WithoutTrailingDot(host));
  if (wanted.empty()) return false;
  if (asked == wanted) return true;
  return asked.size() > wanted.size() && asked.ends_with(wanted) && asked[asked.size() - wanted.size() - 1] == '.' &&
         !IsAddress(asked);
}

// Where a cookie may go again, as the dict of a login says it (HeldCookieGoesTo): the bare host
// that set it, or, for a Domain attribute that domain-matches that host, the attribute's domain
// with a leading dot (a domain cookie, as http.cookiejar writes one). An attribute naming another
// site, or none, leaves the cookie on its host; an address has no hosts below it.
std::string CookieDomain(const std::string& host, std::string_view attribute) {
  attribute = TrimAscii(attribute, TrimSet::BlanksAndControls);
  if (!attribute.empty() && attribute.front() == '.') attribute.remove_prefix(1);
  if (attribute.empty() || attribute.front() == '.' || IsAddress(host) || !DomainMatches(host, attribute))
    return host;
  return "." + CanonicalHost(WithoutTrailingDot(attribute));
}

PelkCookie ParseCookieLine(std::string_view line, const ParsedUrl& url) {
  PelkCookie cookie;
  std::string_view domainAttribute;
  size_t itemEnd = line.find(';');
  std::string_view pair = line.substr(0, itemEnd);
  size_t equal = pair.find('=');
  cookie.name = std::string(pair.substr(0, equal));
  if (equal != std::string_view::npos) cookie.value = std::string(pair.substr(equal + 1));
  while (itemEnd != std::string_view::npos) {
    line.remove_prefix(itemEnd + 1);
    itemEnd = line.find(';');
    std::string_view item = line.substr(0, itemEnd);
    size_t attributeEqual = item.find('=');
    std::string_view name = TrimAscii(item.substr(0, attributeEqual), TrimSet::BlanksAndControls);
    std::string_view value = attributeEqual == std::string_view::npos ? std::string_view() : item.substr(attributeEqual + 1);
    if (SameTextAscii(name, "DOMAIN")) domainAttribute = value;
    else if (SameTextAscii(name, "EXPIRES")) cookie.expires = std::string(value);
    else if (SameTextAscii(name, "HTTPONLY")) cookie.httpOnly = true;
    else if (SameTextAscii(name, "SECURE")) cookie.secure = true;
    else if (SameTextAscii(name, "PATH")) cookie.path = std::string(value);
  }
  cookie.domain = CookieDomain(url.host, domainAttribute);
  // Got over https, it never goes out in clear, and says so to whoever holds it (a login's dict).
  if (url.IsHttps()) cookie.secure = true;
  cookie.origin = url.Origin();
  return cookie;
}

}  // namespace

PelkCookieArray ParseSetCookieHeaders(std::string_view url, std::string_view headers) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  return parsed ? ParseSetCookieHeaders(*parsed, headers) : PelkCookieArray();
}

PelkCookieArray ParseSetCookieHeaders(const ParsedUrl& url, std::string_view headers) {
  PelkCookieArray result;
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!StartsWithTextAscii(line, kSetCookiePrefix)) continue;
    result.push_back(ParseCookieLine(line.substr(kSetCookiePrefix.size()), url));
  }
  return result;
}

bool HttpDateIsPast(const std::string& text) {
  if (text.size() < 12) return false;
  time_t moment = curl_getdate(text.c_str(), nullptr);
  if (moment == -1) return false;
  constexpr time_t kDelphiEpoch = -2209161600;  // 1899-12-30 00:00 UTC
  return moment > kDelphiEpoch && moment < std::time(nullptr);
}

void PelkCookieManager::RemoveExpired() {
  for (size_t i = cookies_.size(); i-- > 0;)
    if (HttpDateIsPast(cookies_[i].expires)) cookies_.erase(cookies_.begin() + static_cast<ptrdiff_t>(i));
}

std::string PelkCookieManager::GetCookieHeader(std::string_view url) {
  std::optional<ParsedUrl> parsed = ParseHttpUrl(url);
  return parsed ? GetCookieHeader(*parsed) : std::string();
}

std::string PelkCookieManager::GetCookieHeader(const ParsedUrl& url) {
  std::string result;
  RemoveExpired();
  if (cookies_.empty()) return result;  // every request asks, most of them with no cookie kept
  const std::string requestPath = url.RequestPath();
  const std::string origin = url.Origin();
  for (const PelkCookie& cookie : cookies_) {
    if (!OfOrigin(cookie, origin) || !SentOnPath(cookie, requestPath)) continue;
    if (cookie.secure && !url.IsHttps()) continue;
    if (!SafeHeaderText(cookie.name) || !SafeHeaderText(cookie.value)) continue;
    if (!result.empty()) result += '\n';
    result += "Cookie: " + cookie.name + "=" + cookie.value;
  }
  return result;
}

void PelkCookieManager::ApplySetCookies(std::string_view url, std::string_view headers) {
  if (std::optional<ParsedUrl> parsed = ParseHttpUrl(url)) ApplySetCookies(*parsed, headers);
}

void PelkCookieManager::ApplySetCookies(const ParsedUrl& url, std::string_view headers) {
  Keep(ParseSetCookieHeaders(url, headers));
}

void PelkCookieManager::ApplyReplyCookies(const HttpResponse& response) {
  Keep(response.earlierHopCookies);
  ApplySetCookies(response.replyUrl, response.headers);
}

void PelkCookieManager::Keep(PelkCookieArray received) {
  RemoveExpired();
  for (PelkCookie& cookie : received) {
    bool replaced = false;
    for (PelkCookie& kept : cookies_)
      if (kept.name == cookie.name && OfOrigin(kept, cookie.origin) && SamePath(kept.path, cookie.path)) {
        kept = std::move(cookie);
        replaced = true;
        break;
      }
    if (!replaced) cookies_.push_back(std::move(cookie));
  }
}

std::string CookiesAsJson(const PelkCookieArray& cookies) {
  std::string json = "{";
  for (const PelkCookie& cookie : cookies) {
    if (json.size() > 1) json += ',';
    AppendJsonString(json, Latin1ToUtf8(cookie.name));
    json += ":{\"Value\":";
    AppendJsonString(json, Latin1ToUtf8(cookie.value));
    json += ",\"Expires\":";
    AppendJsonString(json, Latin1ToUtf8(cookie.expires));
    json += ",\"Domain\":";
    AppendJsonString(json, Latin1ToUtf8(cookie.domain));
    json += ",\"Path\":";
    AppendJsonString(json, Latin1ToUtf8(cookie.path));
    json += std::string(",\"Secure\":") + (cookie.secure ? "true" : "false") +
            ",\"HttpOnly\":" + (cookie.httpOnly ? "true" : "false") + "}";
  }
  return json + "}";
}

std::string CookieTextFromJson(std::string_view text) {
  std::optional<std::string> bytes = Utf8ToLatin1(text);
  return bytes ? std::move(*bytes) : std::string(text);
}

bool HeldCookieGoesTo(const ParsedUrl& url, std::string_view domain, bool secure) {
  if (secure && !url.IsHttps()) return false;
  if (domain.empty()) return true;
  return domain.front() == '.' ? DomainMatches(url.host, domain) : SameCookieHost(url.host, domain);
}

PelkCookieArray PelkCookieManager::OriginCookies(const ParsedUrl& url) const {
  PelkCookieArray result;
  const std::string origin = url.Origin();
  for (const PelkCookie& cookie : cookies_)
    if (OfOrigin(cookie, origin)) result.push_back(cookie);
  return result;
}

void PelkCookieManager::ClearUrlCookies(std::string_view url) {
  if (std::optional<ParsedUrl> parsed = ParseHttpUrl(url)) ClearUrlCookies(*parsed);
}

void PelkCookieManager::ClearUrlCookies(const ParsedUrl& url) {
  RemoveExpired();
  const std::string origin = url.Origin();
  std::erase_if(cookies_, [&](const PelkCookie& cookie) { return OfOrigin(cookie, origin); });
}

}  // namespace rz::http
