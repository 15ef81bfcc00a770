// Where the directory server is and how to authenticate to it, and the published properties by
// which the Python settings type reads and writes them by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/secret_text.h"
#include "common/values/variant.h"

namespace rz::ldap {

enum LdapClientBound : uint8_t { lcbNone, lcbPlain, lcbDigest, lcbKerberos };

struct LdapClientSettings {
  std::string targetHost;  // empty: discover
  std::string targetPort = "389";
  bool tls = false;  // updated by a connection to what it made
  bool allowUnsafePasswordBind = false;
  bool autoReconnect = true;
  LdapClientBound autoBind = lcbNone;
  int32_t timeout = 5000;  // milliseconds
  std::string userName;
  SecretText password;
  std::string kerberosDn;
  std::string kerberosSpn;
  bool kerberosDisableChannelBinding = false;

  LdapClientSettings() = default;
  // Every published setting, the password included.
  void CopyFrom(const LdapClientSettings& other);

  // "ldap://host[:port][/KerberosDN]" or "ldaps://...": the port only when it is not the
  // scheme's own; empty without a host.
  std::string TargetUri() const;
  // Sets host, port, TLS and Kerberos domain from such a text; a text with another scheme, or
  // one that does not parse, leaves the target empty on "389" without TLS. Without a scheme,
  // port 636 means TLS.
  void SetTargetUri(std::string_view uri);
};

// One published property of the settings, read and written as a variant.
struct LdapSettingProperty {
  std::string_view name;  // as published: "TargetHost", "UserName"...
  Variant (*get)(const LdapClientSettings&);
  void (*set)(LdapClientSettings&, const Variant&);  // throws EPelkException for a value it cannot take
};

// The property of a name compared without regard to ASCII case, else of the name's CamelCase
// form (target_host finds TargetHost); throws "object has no attribute % nor %" otherwise.
const LdapSettingProperty& FindLdapSettingProperty(std::string_view name);

}  // namespace rz::ldap
