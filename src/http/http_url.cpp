// URL parsing for the HTTP helpers, the resolution of references against a URL, their encoding
// for the wire, and the redaction of credentials held in URLs.
#include "http/http_url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "http/url_encoding.h"

namespace rz::http {
namespace {

// Only http and https have a default; other schemes keep an empty port when the URL names none.
std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The decimal digits of a port without leading zeros ("0443" is port 443).
std::string_view PortNumberText(std::string_view port) {
  size_t first = port.find_first_not_of('0');
  // An all-zero port keeps one digit: "000" gives "0", while empty stays empty.
  if (first == std::string_view::npos) return port.empty() ? port : port.substr(port.size() - 1);
  return port.substr(first);
}

}  // namespace

// At most five digits keeps the accumulation within unsigned before the range check. "8080" gives
// 8080; "0", "65536" and "+80" give nothing.
std::optional<uint16_t> ParsePortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), IsAsciiDigit))
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string PercentDecode(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two following hex digits, so "%41" becomes "A" while "%zz" and a trailing "%4"
    // are copied unchanged. Decoded bytes may be any value, including '/' or NUL.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexDigitValue(text[i + 1]), low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        result += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    result += text[i];
  }
  return result;
}

std::optional<ParsedUrl> ParseHttpUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  ParsedUrl result;
  result.text = std::string(url);
  result.scheme = LowerAscii(url.substr(0, schemeEnd));
  for (char c : result.scheme)
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authorityEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(authorityEnd);
    if (tail.front() == '/') tail.remove_prefix(1);
    result.address = std::string(tail);
  }
  // The last '@' ends the userinfo, so an unescaped '@' in a password stays with the credentials.
  // The first ':' splits user from password, so the password may contain ':'.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userInfo.find(':');
    result.user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) result.password = SecretText(PercentDecode(userInfo.substr(colon + 1)));
  }
  std::string_view portText;
  // A bracketed IPv6 host is stored without its brackets; anything after ']' other than ":port"
  // rejects the URL.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    result.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // "host:" leaves an empty port text, which then takes the scheme's default like a missing
    // port.
    size_t colon = authority.rfind(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  // Only digits and length are checked here, so "0" or "99999" is kept as port text.
  for (char c : portText)
    if (!IsAsciiDigit(c)) return std::nullopt;
  if (portText.size() > 5) return std::nullopt;
  result.port = portText.empty() ? DefaultPort(result.scheme) : std::string(portText);
  if (result.host.empty() && result.scheme != "file") return std::nullopt;
  // A space or control byte anywhere in the host rejects the URL.
  for (char c : result.host)
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  return result;
}

namespace {

enum class UrlPart { Path, Query, Fragment };

// Controls, space, bytes 0x7f and above, '"', '<' and '>' are always escaped; each part adds its
// own characters. '%' is never escaped, so escapes already present pass through unchanged.
bool EncodedInPart(unsigned char c, UrlPart part) {
  if (c <= ' ' || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case UrlPart::Path: return c == '`' || c == '{' || c == '}';
    case UrlPart::Query: return c == '\'';
    case UrlPart::Fragment: return c == '`';
  }
  return false;
}

void AppendEncodedPart(std::string& out, std::string_view text, UrlPart part) {
  for (unsigned char c : text) {
    if (EncodedInPart(c, part))
      AppendPercentEncoded(out, c);
    else
      out += static_cast<char>(c);
  }
}

// Path, "?" query and "#" fragment as they go on the wire.
std::string EncodeAddress(std::string_view address) {
  std::string out;
  out.reserve(address.size() + 16);
  // The fragment is split off first, so a '?' after '#' stays in the fragment.
  size_t hash = address.find('#');
  std::string_view beforeFragment = address.substr(0, hash);
  size_t question = beforeFragment.find('?');
  AppendEncodedPart(out, beforeFragment.substr(0, question), UrlPart::Path);
  if (question != std::string_view::npos) {
    out += '?';
    AppendEncodedPart(out, beforeFragment.substr(question + 1), UrlPart::Query);
  }
  if (hash != std::string_view::npos) {
    out += '#';
    AppendEncodedPart(out, address.substr(hash + 1), UrlPart::Fragment);
  }
  return out;
}

}  // namespace

std::string EncodeUrlForWire(std::string_view url) {
  size_t schemeEnd = url.find("://");
  // "://" in a query ("login?next=http://...") does not end a scheme.
  if (schemeEnd == std::string_view::npos || url.find_first_of("/?#") < schemeEnd) return EncodeAddress(url);
  size_t authorityEnd = std::min(url.find_first_of("/?#", schemeEnd + 3), url.size());
  return std::string(url.substr(0, authorityEnd)) + EncodeAddress(url.substr(authorityEnd));
}

std::string ParsedUrl::HostInUrl() const {
  // A host containing ':' can only be IPv6, so it is bracketed again for use in a URL.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string CanonicalHost(std::string_view host) {
  // The round trip through inet_pton and inet_ntop gives one spelling per address:
  // "[2001:DB8:0:0::1]" becomes "2001:db8::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = LowerAscii(host);
  if (lower.find(':') == std::string::npos) return lower;
  // A zone ("fe80::1%25eth0") or anything else that is no plain IPv6 address stays as written.
  in6_addr address{};
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, lower.c_str(), &address) != 1 || !inet_ntop(AF_INET6, &address, text, sizeof text))
    return lower;
  return text;
}

std::string ParsedUrl::OriginHost() const {
  std::string canonical = CanonicalHost(host);
  return canonical.find(':') != std::string::npos ? "[" + canonical + "]" : canonical;
}

std::string ParsedUrl::Origin() const {
  return scheme + "://" + OriginHost() + ":" + std::string(PortNumberText(port));
}

std::string ParsedUrl::CanonicalText() const {
  std::string_view number = PortNumberText(port);
  // A port equal to the default is omitted even with leading zeros: "0080" on http leaves no port.
  bool defaultPort = number.empty() || number == DefaultPort(scheme);
  std::string text = scheme + "://" + OriginHost();
  if (!defaultPort) text.append(":").append(number);
  if (!address.empty()) text.append("/").append(address);
  return text;
}

std::string ParsedUrl::RequestPath() const {
  // The query and fragment are cut before encoding; PathAndQuery below keeps the query. Both
  // restore the leading '/' that ParseHttpUrl removed.
  return "/" + EncodeAddress(address.substr(0, address.find_first_of("?#")));
}

std::string ParsedUrl::PathAndQuery() const { return "/" + EncodeAddress(address.substr(0, address.find('#'))); }

// The query is cut first; a path ending in '/' gives "", and one without '/' is returned whole.
std::string ParsedUrl::LastPathSegment() const {
  std::string path = address.substr(0, address.find_first_of("?#"));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsSecretParameterName(std::string_view name) {
  // A name is secret when it is one of these words or ends with one after "_" or "-"
  // ("client_secret", "access_token", "api_key", "otp_code", "X-Amz-Signature").
  static constexpr std::string_view kWords[] = {"password", "passwd", "pwd", "pass", "secret", "token",
                                                "code", "key", "apikey", "sig", "signature", "otp"};
  for (std::string_view word : kWords) {
    // A case-insensitive suffix match. When the name is longer than the word, the character before
    // the suffix exists and must be '_' or '-': "monkey" is not secret, "api_key" is.
    if (name.size() < word.size() || !SameTextAscii(name.substr(name.size() - word.size()), word)) continue;
    if (name.size() == word.size()) return true;
    char before = name[name.size() - word.size() - 1];
    if (before == '_' || before == '-') return true;
  }
  return false;
}

namespace {

// Parameters ("name=value" joined by "&") with the values of secret ones as "***".
void AppendMaskedParameters(std::string& out, std::string_view parameters) {
  for (;;) {
    size_t end = parameters.find('&');
    std::string_view pair = parameters.substr(0, end);
    size_t equals = pair.find('=');
    // The name is percent-decoded before the test, so "access%5Ftoken" counts as secret. The name
    // is kept as written, and a pair without '=' is copied whole.
    if (equals != std::string_view::npos && IsSecretParameterName(PercentDecode(pair.substr(0, equals)))) {
      out.append(pair.substr(0, equals + 1));
      out += "***";
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) return;
    out += '&';
    parameters.remove_prefix(end + 1);
  }
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string result;
  result.reserve(url.size());
  std::string_view tail = url;
  size_t schemeEnd = url.find("://");
  // "://" in a query ("login?next=http://...") does not end a scheme.
  if (schemeEnd != std::string_view::npos && url.find_first_of("/?#") > schemeEnd) {
    size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    size_t at = authority.rfind('@');
    result.append(url.substr(0, authorityStart));
    result.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    tail = url.substr(authorityEnd);
  }
  size_t mark = tail.find_first_of("?#");
  result.append(tail.substr(0, mark));
  while (mark != std::string_view::npos) {
    result += tail[mark];
    // The query ends at the next '#', while the fragment runs to the end even if it holds a '?';
    // each section is masked on its own.
    size_t next = tail[mark] == '?' ? tail.find('#', mark + 1) : std::string_view::npos;
    AppendMaskedParameters(result, tail.substr(mark + 1, next == std::string_view::npos ? next : next - mark - 1));
    mark = next;
  }
  return result;
}

bool SameOrigin(const ParsedUrl& a, const ParsedUrl& b) { return a.scheme == b.scheme && a.Origin() == b.Origin(); }

namespace {

// The five parts of a URI reference (RFC 3986, appendix B); a part that is absent differs from
// an empty one.
struct UriReference {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

// The parts are views into `text`, which must outlive the result.
UriReference SplitReference(std::string_view text) {
  UriReference parts;
  // A scheme is a letter, then letters, digits, "+", "-" or "."; before it, a ":" belongs to a
  // path segment.
  size_t colon = text.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':' && IsAsciiAlpha(text[0]) &&
      std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(colon),
                  [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; })) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  // "//" starts an authority only right after the scheme or at the very start of a scheme-less
  // reference.
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    size_t end = std::min(text.find_first_of("/?#"), text.size());
    parts.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  // The fragment is cut before the query so a '?' inside it stays there.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (size_t question = text.find('?'); question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  parts.path = text;
  return parts;
}

// RFC 3986, 5.2.4: "." and ".." segments taken out of a path, ".." taking the segment before it.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  auto dropLastSegment = [&output] {
    size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    // Leading "../" and "./" are simply dropped, since nothing is in the output above them.
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./" || input.substr(0, 3) == "/./") {
      input.remove_prefix(2);  // "./" goes, "/./" becomes "/"
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../") {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Moves the first segment, with its leading '/', up to the next '/'.
      size_t next = std::min(input.find('/', 1), input.size());
      output.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return output;
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view reference) {
  UriReference b = SplitReference(base), r = SplitReference(reference), t;
  std::string path;  // of the result
  if (r.scheme) {
    t = r;
    path = RemoveDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    t.fragment = r.fragment;
    if (r.authority) {
      t.authority = r.authority;
      t.query = r.query;
      path = RemoveDotSegments(r.path);
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        // An empty reference path keeps the base path unchanged (no dot removal) and the base
        // query unless the reference has one. The fragment always comes from the reference.
        t.query = r.query ? r.query : b.query;
      } else {
        t.query = r.query;
        if (r.path.front() == '/') {
          path = RemoveDotSegments(r.path);
        } else {
          // 5.2.3: the base's folder, or "/" under an authority with an empty path.
          std::string merged;
          if (b.authority && b.path.empty()) merged = "/";
          else if (size_t slash = b.path.rfind('/'); slash != std::string_view::npos) merged = b.path.substr(0, slash + 1);
          merged.append(r.path);
          path = RemoveDotSegments(merged);
        }
      }
    }
  }
  std::string result;
  if (t.scheme) result.append(*t.scheme) += ':';
  if (t.authority) result.append("//").append(*t.authority);
  result += path;
  if (t.query) result.append("?").append(*t.query);
  if (t.fragment) result.append("#").append(*t.fragment);
  return result;
}

// A location resolving to any scheme but http or https, or to text ParseHttpUrl rejects, gives
// nothing.
std::optional<ParsedUrl> ResolveRedirect(const ParsedUrl& base, std::string_view location) {
  std::optional<ParsedUrl> target = ParseHttpUrl(ResolveReference(base.text, location));
  if (target && target->scheme != "http" && target->scheme != "https") target.reset();
  return target;
}

std::string PercentEncodePathSegment(std::string_view text) {
  // A segment of one or two dots would move the path when read back: its dots are escaped.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return UrlEncodeComponent(text);
}

}  // namespace rz::http
