// URL parsing for the HTTP helpers, and the redaction of credentials held in URLs.
#include "http/http_url.h"


#include <algorithm>

#include "common/ascii.h"
#include "common/encoding.h"

namespace rz {
namespace {

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

}  // namespace

std::optional<uint16_t> ParsePortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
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
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userInfo.find(':');
    result.user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) result.password = SecretText(PercentDecode(userInfo.substr(colon + 1)));
  }
  std::string_view portText;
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
    size_t colon = authority.rfind(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  for (char c : portText)
    if (!IsAsciiDigit(c)) return std::nullopt;
  if (portText.size() > 5) return std::nullopt;
  result.port = portText.empty() ? DefaultPort(result.scheme) : std::string(portText);
  if (result.host.empty() && result.scheme != "file") return std::nullopt;
  for (char c : result.host)
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  return result;
}

std::string ParsedUrl::RequestPath() const {
  std::string path = "/" + address.substr(0, address.find_first_of("?#"));
  return path;
}

std::string ParsedUrl::PathAndQuery() const { return "/" + address.substr(0, address.find('#')); }

std::string ParsedUrl::LastPathSegment() const {
  std::string path = address.substr(0, address.find_first_of("?#"));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RedactUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string result(url.substr(0, authorityStart));
  result += url.substr(authorityStart + at + 1);
  return result;
}

bool SameOrigin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.port == b.port && SameTextAscii(a.host, b.host);
}

std::optional<ParsedUrl> ResolveRedirect(const ParsedUrl& base, std::string_view location) {
  std::optional<ParsedUrl> target;
  if (location.find("://") != std::string_view::npos) {
    target = ParseHttpUrl(location);
  } else {
    std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
    std::string origin = base.scheme + "://" + host + ":" + base.port;
    if (location.substr(0, 2) == "//") {
      target = ParseHttpUrl(base.scheme + ":" + std::string(location));
    } else if (!location.empty() && location[0] == '/') {
      target = ParseHttpUrl(origin + std::string(location));
    } else {
      std::string folder = base.RequestPath();
      folder.erase(folder.rfind('/') + 1);
      target = ParseHttpUrl(origin + folder + std::string(location));
    }
  }
  if (target && target->scheme != "http" && target->scheme != "https") target.reset();
  return target;
}

std::string PercentEncodePathSegment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (IsAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '~' || (c == '.' && text != "." && text != "..")) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace rz
