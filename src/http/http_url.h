// URLs as the HTTP helpers read them: scheme "://" [user[:password]@] host [":" port] ["/" path].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_text.h"

namespace rz::http {

struct ParsedUrl {
  std::string text;      // the URL as given: what goes on the wire and, redacted, into messages
  std::string scheme;    // lower case
  std::string user;      // percent-decoded
  SecretText password;   // percent-decoded
  std::string host;      // as written, without the brackets of an IPv6 literal
  std::string port;      // as written, or the scheme's default ("80", "443"; "" when unknown)
  std::string address;   // path, query and fragment, without the leading "/"

  bool IsHttps() const { return scheme == "https"; }
  // The host as a URL writes it: an IPv6 literal in its brackets ("[::1]").
  std::string HostInUrl() const;
  // The host as HostInUrl writes it, in the one spelling of its origin (CanonicalHost): what keys
  // a secret kept for the host.
  std::string OriginHost() const;
  // scheme "://" OriginHost ":" port (the port always written, without leading zeros): one text per
  // origin (SameOrigin), for what is kept for an origin and must answer it alone.
  std::string Origin() const;
  // The URL with its origin spelt once (OriginHost, the port only when not the scheme's
  // default), then "/" and the address as written when there is one: one text for every
  // spelling of a server's URL, for what is kept per server.
  std::string CanonicalText() const;
  // The path with its leading "/", cut before "?" or "#"; "/" when there is none. Encoded for
  // the wire (EncodeUrlForWire), as the request sends it.
  std::string RequestPath() const;
  // "/" followed by the path and query, without the fragment, encoded for the wire: what goes
  // on the request line.
  std::string PathAndQuery() const;
  // The last segment of the path, without query or fragment ("" when the path ends with "/").
  std::string LastPathSegment() const;
};

// Parses scheme://authority[/address] once, at the edge, into the value the HTTP helpers pass
// on; nothing for a text without "://" or without a host
// (file URLs may have an empty host).
std::optional<ParsedUrl> ParseHttpUrl(std::string_view url);

// The URL without its user information ("user:password@") and with the values of secret query
// and fragment parameters (see IsSecretParameterName) as "***": what logs, messages, hooks and
// callbacks receive, so that credentials only ever travel on the wire. A user name alone is
// dropped too: it is often a secret token, or half of the pair. A text without "://" (a path
// with its query) has its secret parameters masked too.
std::string RedactUrl(std::string_view url);

// Whether a query parameter of that name (percent-decoded, ASCII case ignored) carries a secret:
// a password, a one-time secret, a token, an authorisation code, a key or a signature.
bool IsSecretParameterName(std::string_view name);

// A TCP port as a caller gives it: decimal digits only, 1 to 65535; nothing for any other text,
// which must not be pasted into a URL (it could name another host or path).
std::optional<uint16_t> ParsePortNumber(std::string_view text);

// The URL as a browser sends it: in its path, query and fragment, the bytes a browser
// percent-encodes there (controls, blanks, bytes outside ASCII, and "\"", "<", ">" with "`", "{",
// "}" in a path, "'" in a query, "`" in a fragment) as %XX; scheme, authority and everything
// else, "%" included, as they are, so that a URL already encoded stays the same. A reference a
// peer or a caller gives ("/pkg/My Package.bin") is sent this way, as curl and urllib do.
std::string EncodeUrlForWire(std::string_view url);

std::string PercentDecode(std::string_view text);
// One path segment: every byte but the unreserved ones (letters, digits, "-._~") as %XX, so that
// "/", "?", "#" and ".." stay inside the segment.
std::string PercentEncodePathSegment(std::string_view text);

// The one spelling of a host, however a URL wrote it: ASCII letters in small letters, an IPv6
// literal in its RFC 5952 text, without brackets ("[0:0::1]" and "::1" are one host). A host is
// never resolved: "localhost" and "127.0.0.1" stay two.
std::string CanonicalHost(std::string_view host);

// Same origin: the same Origin text (scheme, host in its one spelling, port).
bool SameOrigin(const ParsedUrl& a, const ParsedUrl& b);

// `reference` resolved against the absolute URI `base` as RFC 3986 section 5.2 does it: a
// reference with a scheme stands alone, "//host..." keeps the base's scheme, "/path" its
// authority, "?query" its path, "#fragment" its path and query, and any other path is merged
// with the base's folder; dot segments are removed from the result's path.
std::string ResolveReference(std::string_view base, std::string_view reference);

// The target of a Location header sent in reply to a request of `base` (ResolveReference).
// Nothing when it does not make an http(s) URL.
std::optional<ParsedUrl> ResolveRedirect(const ParsedUrl& base, std::string_view location);

}  // namespace rz::http
