// Percent-encoding of the texts put into URLs and forms, and the otpauth:// link of a TOTP secret.
#pragma once

#include <string>
#include <string_view>

namespace rz::http {

// "%" and the byte's two hexadecimal digits, in upper case as RFC 3986 asks.
void AppendPercentEncoded(std::string& out, unsigned char byte);

// Form encoding of UTF-8 bytes: unreserved characters kept, blank as "+", others as %XX.
std::string UrlEncodeForm(std::string_view text);
// The same with a blank as %20, which reads as a blank in a path and a query alike.
std::string UrlEncodeComponent(std::string_view text);

// otpauth://totp/<issuer>:<account>?secret=<secret>&issuer=<issuer>&digits=6&period=30
std::string TotpBuildRegisterUrl(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace rz::http
