// Distinguished names: splitting, canonical names, normal form, and backslash escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz::ldap {

struct NameValueDN {
  std::string name;
  std::string value;
  bool operator==(const NameValueDN&) const = default;
};
using NameValueDNs = std::vector<NameValueDN>;

// The DC, OU and CN values of a DN, each in DN order.
struct DNComponents {
  std::vector<std::string> dc, ou, cn;
};

// Resolves "\" escapes: "\" with two hex digits gives that byte, "\" before CR/LF drops the whole
// line break run, "\" before anything else keeps that character, a final "\" is dropped.
std::string LdapUnescape(std::string_view text);

// Splits into DC/OU/CN values (unescaped; with escapeForCanonical ".", "/" and "\" get a "\").
// An empty DN gives false; a malformed DN or another attribute name raises ELdap, or gives false
// with noRaise.
bool ParseDNComponents(std::string_view dn, DNComponents& out, bool escapeForCanonical, bool noRaise);
// "dc1.dc2/ou-top/ou-sub/cn".
std::string DNComponentsToCN(const DNComponents& parts);
std::string DNToCN(std::string_view dn, bool noRaise);
// "CN=..,OU=..,DC=.."; empty when the DN does not parse or holds other attribute names.
std::string NormalizeDN(std::string_view dn);
// Name/value pairs in order, values trimmed with their escapes kept.
bool ParseDN(std::string_view dn, NameValueDNs& out, bool noRaise);

}  // namespace rz::ldap
