// Percent-encoding of the texts put into URLs and forms, and the otpauth:// link of a TOTP secret.
#include "http/url_encoding.h"

#include "common/text/ascii.h"
#include "common/text/encoding.h"

namespace rz::http {
namespace {

// The UTF-8 bytes with the unreserved characters of RFC 3986 kept, a blank as "+" when asked,
// every other byte as %XX.
std::string PercentEncode(std::string_view text, bool blankAsPlus) {
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = IsAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      encoded += '+';
    } else {
      AppendPercentEncoded(encoded, c);
    }
  }
  return encoded;
}

}  // namespace

void AppendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  AppendHexByte(out, byte, HexCase::Upper);
}

std::string UrlEncodeForm(std::string_view text) { return PercentEncode(text, true); }

std::string UrlEncodeComponent(std::string_view text) { return PercentEncode(text, false); }

std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account, std::string_view secret) {
  // A "+" is a plus sign in a path, and authenticators read the query the same way: a blank is
  // %20 in both, so that the issuer shows as it was written.
  std::string issuerEncoded = UrlEncodeComponent(issuer);
  std::string url = "otpauth://totp/" + issuerEncoded + ":" + UrlEncodeComponent(account);
  url += "?secret=";
  url += secret;
  url += "&issuer=" + issuerEncoded + "&digits=6&period=30";
  return url;
}

}  // namespace rz::http
