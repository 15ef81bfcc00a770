// The directory client's settings: target URI and the published properties by name.
#include "ldap/ldap_settings.h"

#include "common/text/ascii.h"
#include "common/text/identifier_case.h"
#include "common/text/text_numbers.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

struct UriParts {
  std::string scheme, host, port, path;
};

// scheme "://" host [":" port] ["/" path], the scheme optional; an IPv6 host in brackets.
std::optional<UriParts> ParseUri(std::string_view text) {
  UriParts parts;
  if (const size_t colon = text.find("://"); colon != std::string_view::npos) {
    parts.scheme = std::string(text.substr(0, colon));
    text.remove_prefix(colon + 3);
  }
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    // The path is everything after the first slash that follows the scheme.
    parts.path = std::string(text.substr(slash + 1));
    text = text.substr(0, slash);
  }
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    // After the closing bracket, only a ":" and a port may follow.
    if (!text.empty() && text.front() != ':') return std::nullopt;
  } else {
    const size_t colon = text.rfind(':');
    // Without brackets the last colon starts the port, and the host is what comes before it.
    parts.host = std::string(text.substr(0, colon == std::string_view::npos ? text.size() : colon));
    text.remove_prefix(colon == std::string_view::npos ? text.size() : colon);
  }
  if (!text.empty()) {
    text.remove_prefix(1);  // the ":"
    const auto port = ParseInt32(text);
    if (!port || *port < 0 || *port > 65535) return std::nullopt;
    // The port is rewritten from the parsed number, kept only within 0 to 65535.
    parts.port = std::to_string(*port);
  }
  if (parts.host.empty()) return std::nullopt;
  // "0" marks a port the text did not give, and SetTargetUri replaces it with the default for the
  // scheme.
  if (parts.port.empty()) parts.port = "0";
  return parts;
}

[[noreturn]] void CannotTake(std::string_view property, const Variant& value) {
  throw ELdap("Invalid value " + value.ToText() + " for " + std::string(property));
}

std::string TextOf(const Variant& value) { return value.ToText(); }

// Text is read case-insensitively as true, 1, false, 0 or empty. Any other text, such as "yes",
// throws; values that are not text go through AsBoolean.
bool BooleanOf(std::string_view property, const Variant& value) {
  if (value.IsText()) {
    const std::string text = LowerAscii(value.TextValue());
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0" || text.empty()) return false;
    CannotTake(property, value);
  }
  return value.AsBoolean();
}

// Text is trimmed before parsing, so " 42 " gives 42. Integers and Booleans are converted, and
// anything else, like a value out of [lowest, highest], throws naming the property.
int64_t IntegerOf(std::string_view property, const Variant& value, int64_t lowest, int64_t highest) {
  std::optional<int64_t> number;
  if (value.IsText()) number = ParseInt64(TrimAscii(value.TextValue()));
  else if (value.IsInteger() || value.Kind() == VariantKind::Boolean) number = value.AsInt64();
  if (!number || *number < lowest || *number > highest) CannotTake(property, value);
  return *number;
}

// Each macro builds an entry with the name, a getter that wraps the field in a Variant and a
// setter that converts the Variant into the field. The Boolean setter passes the name so its error
// message can name the property.
#define RZ_TEXT_PROPERTY(Name, field)                                                              \
  LdapSettingProperty {                                                                            \
    Name, [](const LdapClientSettings& s) { return Variant::Text(s.field); },                     \
        [](LdapClientSettings& s, const Variant& v) { s.field = TextOf(v); }                       \
  }
#define RZ_BOOLEAN_PROPERTY(Name, field)                                                           \
  LdapSettingProperty {                                                                            \
    Name, [](const LdapClientSettings& s) { return Variant::Boolean(s.field); },                  \
        [](LdapClientSettings& s, const Variant& v) { s.field = BooleanOf(Name, v); }              \
  }

// Lookups return the first match, in this order. TargetPort is stored as text but set through an
// integer check.
const LdapSettingProperty kProperties[] = {
    RZ_TEXT_PROPERTY("TargetHost", targetHost),
    {"TargetPort", [](const LdapClientSettings& s) { return Variant::Text(s.targetPort); },
     [](LdapClientSettings& s, const Variant& v) {
       s.targetPort = std::to_string(IntegerOf("TargetPort", v, 0, 65535));
     }},
    RZ_BOOLEAN_PROPERTY("Tls", tls),
    RZ_BOOLEAN_PROPERTY("AllowUnsafePasswordBind", allowUnsafePasswordBind),
    RZ_BOOLEAN_PROPERTY("AutoReconnect", autoReconnect),
    {"AutoBind", [](const LdapClientSettings& s) { return Variant::Int32(s.autoBind); },
     [](LdapClientSettings& s, const Variant& v) {
       // Only values from lcbNone to lcbKerberos are taken, so the cast always names a listed
       // value.
       s.autoBind = static_cast<LdapClientBound>(IntegerOf("AutoBind", v, lcbNone, lcbKerberos));
     }},
    {"Timeout", [](const LdapClientSettings& s) { return Variant::Int32(s.timeout); },
     [](LdapClientSettings& s, const Variant& v) {
       s.timeout = static_cast<int32_t>(IntegerOf("Timeout", v, INT32_MIN, INT32_MAX));
     }},
    RZ_TEXT_PROPERTY("UserName", userName),
    {"Password", [](const LdapClientSettings& s) { return Variant::Text(s.password.str()); },
     [](LdapClientSettings& s, const Variant& v) { s.password = SecretText(TextOf(v)); }},
    RZ_TEXT_PROPERTY("KerberosDN", kerberosDn),
    RZ_TEXT_PROPERTY("KerberosSpn", kerberosSpn),
    RZ_BOOLEAN_PROPERTY("KerberosDisableChannelBinding", kerberosDisableChannelBinding),
};

#undef RZ_TEXT_PROPERTY
#undef RZ_BOOLEAN_PROPERTY

}  // namespace

void LdapClientSettings::CopyFrom(const LdapClientSettings& other) {
  // Copying onto itself returns at once.
  if (this == &other) return;
  targetHost = other.targetHost;
  targetPort = other.targetPort;
  tls = other.tls;
  allowUnsafePasswordBind = other.allowUnsafePasswordBind;
  autoReconnect = other.autoReconnect;
  autoBind = other.autoBind;
  timeout = other.timeout;
  userName = other.userName;
  password = other.password;
  kerberosDn = other.kerberosDn;
  kerberosSpn = other.kerberosSpn;
  kerberosDisableChannelBinding = other.kerberosDisableChannelBinding;
}

std::string LdapClientSettings::TargetUri() const {
  // No host gives an empty URI rather than a bare scheme.
  if (targetHost.empty()) return {};
  std::string uri = tls ? "ldaps://" : "ldap://";
  // A host with a colon is bracketed so ParseUri can read it back.
  uri += targetHost.find(':') != std::string::npos ? "[" + targetHost + "]" : targetHost;
  if (targetPort != (tls ? "636" : "389")) uri += ":" + targetPort;
  if (!kerberosDn.empty()) uri += "/" + kerberosDn;
  return uri;
}

// Everything is reset first, so a URI that fails to parse or has a scheme other than ldap or ldaps
// leaves no host and plain port 389.
void LdapClientSettings::SetTargetUri(std::string_view uri) {
  targetHost.clear();
  targetPort = "389";
  kerberosDn.clear();
  tls = false;
  const auto parts = ParseUri(uri);
  if (!parts) return;
  bool secure = false;
  if (!parts->scheme.empty()) {
    const std::string scheme = LowerAscii(parts->scheme);
    if (scheme == "ldaps") secure = true;
    else if (scheme != "ldap") return;
  } else {
    // Without a scheme, port 636 alone selects TLS: "dc1:636" becomes ldaps.
    secure = parts->port == "636";
  }
  tls = secure;
  targetHost = parts->host;
  // A missing port becomes the default for the chosen scheme.
  targetPort = parts->port == "0" ? (secure ? "636" : "389") : parts->port;
  kerberosDn = parts->path;
}

// Matches the name case-insensitively, then tries ToCamelCase(name, true) the same way. When
// neither form matches, it throws naming both.
const LdapSettingProperty& FindLdapSettingProperty(std::string_view name) {
  for (const LdapSettingProperty& property : kProperties)
    if (SameTextAscii(property.name, name)) return property;
  const std::string camel = ToCamelCase(name, true);
  for (const LdapSettingProperty& property : kProperties)
    if (SameTextAscii(property.name, camel)) return property;
  throw ELdap("object has no attribute " + std::string(name) + " nor " + camel);
}

}  // namespace rz::ldap
