// The cookies a server sets during a session, given back on later requests to the same origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_url.h"

namespace rz::http {

struct HttpResponse;

struct PelkCookie {
  std::string name;
  std::string value;
  std::string expires;  // the attribute's text as received
  // Where it may go again (HeldCookieGoesTo): the host of the URL whose reply set it, or ".domain"
  // for a Domain attribute that domain-matches that host. The session itself sends it by origin.
  std::string domain;
  std::string path;
  bool secure = false;  // the Secure attribute, or set over https: never sent in clear
  bool httpOnly = false;
  // The origin (ParsedUrl::Origin) of the reply that set it, the only one it goes back to: a
  // session cookie of one service is not another port's, nor, set over https, plain http's.
  std::string origin;

  void Clear() { *this = PelkCookie(); }
};

using PelkCookieArray = std::vector<PelkCookie>;

// The "Set-Cookie: " lines of one reply's header block (LF-separated, CR tolerated).
PelkCookieArray ParseSetCookieHeaders(std::string_view url, std::string_view headers);
PelkCookieArray ParseSetCookieHeaders(const ParsedUrl& url, std::string_view headers);

// {"name": {"Value", "Expires", "Domain", "Path", "Secure", "HttpOnly"}, ...} in list order. Names
// and texts are the bytes received read as Latin-1 (Latin1ToUtf8), so that any bytes a server
// sets make text, and come back the same (CookieTextFromJson).
std::string CookiesAsJson(const PelkCookieArray& cookies);
// The bytes of a text of that form: its Latin-1 bytes, or the text itself when it holds a
// character above U+00FF (none that CookiesAsJson wrote).
std::string CookieTextFromJson(std::string_view text);

// Whether a cookie that a caller holds in that form goes to `url`, decided by what it holds
// alone. A Domain with a leading dot is a domain cookie: it goes to that domain and the host
// names below it, as cookies match domains (RFC 6265: one trailing dot ignored, ASCII letters in
// any case). Any other Domain names the one host it goes to (an empty one the URL's host). A
// Secure one never goes over plain http. The port has no part in this rule, as in RFC 6265;
// the cookies a session keeps (PelkCookieManager) are bound to their whole origin instead.
bool HeldCookieGoesTo(const ParsedUrl& url, std::string_view domain, bool secure);

// One rule ties a kept cookie to requests: the origin (scheme, host and port) of the reply that
// set it. A request of that origin is sent it when its path matches too (empty, "/" or the
// request path), a cookie of it replaces the one of the same name and path, and a logout there
// forgets them all; paths are compared byte for byte. No lock: the owner serialises access (a
// session does so under its own lock).
class PelkCookieManager {
 public:
  const PelkCookieArray& Cookies() const { return cookies_; }
  void ClearCookies() { cookies_.clear(); }

  void RemoveExpired();
  // One "Cookie: name=value" line per cookie sent, joined by LF. A cookie marked Secure is only
  // sent over https.
  std::string GetCookieHeader(const ParsedUrl& url);
  std::string GetCookieHeader(std::string_view url);
  void ApplySetCookies(const ParsedUrl& url, std::string_view headers);
  void ApplySetCookies(std::string_view url, std::string_view headers);
  // Every cookie an exchange was sent: those of the redirects followed, then the final reply's,
  // each under the URL whose reply set it and in the order the replies came.
  void ApplyReplyCookies(const HttpResponse& response);
  // Every cookie kept (CookiesAsJson), for diagnostics.
  std::string AsJson() const { return CookiesAsJson(cookies_); }
  // The cookies of the URL's origin, in list order, expired ones included.
  PelkCookieArray OriginCookies(const ParsedUrl& url) const;
  // Forgets every cookie of the URL's origin, whatever its path: the URL of a server may have a
  // path of its own while its session cookie has "/".
  void ClearUrlCookies(const ParsedUrl& url);
  void ClearUrlCookies(std::string_view url);

 private:
  void Keep(PelkCookieArray received);

  PelkCookieArray cookies_;
};

// True when `text` is an HTTP date (RFC 1123, RFC 850, asctime) strictly before now.
bool HttpDateIsPast(const std::string& text);

}  // namespace rz::http
