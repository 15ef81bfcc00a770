// Distinguished names: splitting, canonical names, normal form, and backslash escapes.
#include "ldap/ldap_dn.h"

#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// Any byte from 1 through 32, which covers space and control characters. NUL and bytes above 127,
// which are negative in a signed char, are not blank.
constexpr bool IsBlank(char c) { return c >= 1 && c <= 32; }

std::string_view TrimTrailingBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Position of the next `separator` from `start` that has no "\" just before it (a separator
// opening the item cannot be escaped); the end when there is none.
size_t FindUnescaped(std::string_view dn, size_t start, char separator) {
  // The at > start test keeps a backslash from outside the item from hiding a separator at the
  // item's own first position.
  for (size_t at = start; at < dn.size(); ++at)
    if (dn[at] == separator && !(at > start && dn[at - 1] == '\\')) return at;
  return dn.size();
}

[[noreturn]] void InvalidDN(std::string_view dn) {
  throw ELdap("ParseDN(" + std::string(dn) + "): invalid Distinguished Name");
}

// Calls visit(name, value) for each item; false for a missing name or value.
template <class Visit>
bool SplitItems(std::string_view dn, Visit&& visit) {
  // Trace of "CN=Ann\, B, OU=X": the first name is "CN". The first comma has a backslash before
  // it, so the value runs on to "Ann\, B". The blank after the next comma is skipped, giving name
  // "OU" and value "X".
  size_t at = 0;
  while (at < dn.size()) {
    while (at < dn.size() && IsBlank(dn[at])) ++at;
    size_t end = FindUnescaped(dn, at, '=');
    std::string_view name = TrimTrailingBlanks(dn.substr(at, end - at));
    // With no '=' the whole rest becomes the name and at reaches the end. The value is then empty
    // and the split fails.
    at = end < dn.size() ? end + 1 : end;
    while (at < dn.size() && IsBlank(dn[at])) ++at;
    end = FindUnescaped(dn, at, ',');
    std::string_view value = TrimTrailingBlanks(dn.substr(at, end - at));
    at = end < dn.size() ? end + 1 : end;
    // A trailing comma leaves nothing after it, so the loop ends there and the DN is still
    // accepted.
    if (name.empty() || value.empty()) return false;
    if (!visit(name, value)) return false;
  }
  return true;
}

// These three characters act as separators in the canonical name, so each gets a backslash: "a.b"
// becomes "a\.b".
std::string EscapedForCanonical(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '.' || c == '/' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// With reversed set, the values are joined from the last to the first.
void AppendJoined(std::string& out, const std::vector<std::string>& values, char separator, bool reversed) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(separator);
    out += values[reversed ? values.size() - 1 - i : i];
  }
}

}  // namespace

std::string LdapUnescape(std::string_view text) {
  // Text without any backslash is returned as a copy, skipping the scan.
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char next = text[i + 1];
    // A hex pair needs both digits present: "\41" gives "A", while "\4" at the very end keeps the
    // "4".
    if (i + 2 < text.size() && HexDigitValue(next) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(next) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else if (next == '\r' || next == '\n') {
      ++i;
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) ++i;
    } else {
      out.push_back(next);
      ++i;
    }
  }
  return out;
}

bool ParseDNComponents(std::string_view dn, DNComponents& out, bool escapeForCanonical, bool noRaise) {
  // out is cleared first, so on any failure it is left empty.
  out = {};
  if (dn.empty()) return false;
  DNComponents parts;
  std::string_view unexpected;
  const bool split = SplitItems(dn, [&](std::string_view name, std::string_view value) {
    std::vector<std::string>* target = nullptr;
    // Attribute names are compared without regard to ASCII case, so "dc", "Dc" and "DC" all land
    // in the same list.
    if (SameTextAscii(name, "DC"))
      target = &parts.dc;
    else if (SameTextAscii(name, "OU"))
      target = &parts.ou;
    else if (SameTextAscii(name, "CN"))
      target = &parts.cn;
    if (!target) {
      // The unexpected name is remembered so the raised error can name it. A missing name or value
      // leaves it empty and ends in InvalidDN instead.
      unexpected = name;
      return false;
    }
    std::string plain = LdapUnescape(value);
    target->push_back(escapeForCanonical ? EscapedForCanonical(plain) : std::move(plain));
    return true;
  });
  if (!split) {
    if (noRaise) return false;
    if (!unexpected.empty())
      throw ELdap("ParseDN(" + std::string(dn) + "): unexpected " + std::string(unexpected) + "= field");
    InvalidDN(dn);
  }
  out = std::move(parts);
  return true;
}

// The OU and CN lists are reversed, so the top of the tree comes first.
// "CN=Ann,OU=East,OU=Sales,DC=example,DC=com" becomes "example.com/Sales/East/Ann".
std::string DNComponentsToCN(const DNComponents& parts) {
  std::string out;
  AppendJoined(out, parts.dc, '.', false);
  if (!parts.ou.empty() || !parts.cn.empty()) out.push_back('/');
  AppendJoined(out, parts.ou, '/', true);
  if (!parts.cn.empty()) {
    if (!parts.ou.empty()) out.push_back('/');
    AppendJoined(out, parts.cn, '/', true);
  }
  return out;
}

std::string DNToCN(std::string_view dn, bool noRaise) {
  DNComponents parts;
  // An empty DN returns empty without raising, even when noRaise is false.
  if (dn.empty() || !ParseDNComponents(dn, parts, true, noRaise)) return {};
  return DNComponentsToCN(parts);
}

std::string NormalizeDN(std::string_view dn) {
  DNComponents parts;
  // Parses with canonical escaping, so a value "a.b" comes back as "CN=a\.b". The items are
  // regrouped by type whatever their input order: "DC=x, CN=y" gives "CN=y,DC=x".
  if (!ParseDNComponents(dn, parts, true, true)) return {};
  std::string out;
  for (const auto& [prefix, values] : {std::pair{",CN=", &parts.cn}, {",OU=", &parts.ou}, {",DC=", &parts.dc}})
    for (const std::string& value : *values) out.append(prefix).append(value);
  // Removes the comma in front of the first item. A DN with no items stays empty.
  if (!out.empty()) out.erase(0, 1);
  return out;
}

bool ParseDN(std::string_view dn, NameValueDNs& out, bool noRaise) {
  out.clear();
  if (dn.empty()) return false;
  NameValueDNs pairs;
  // Every name is kept as written, with no check against DC, OU or CN.
  const bool split = SplitItems(dn, [&](std::string_view name, std::string_view value) {
    pairs.push_back({std::string(name), std::string(value)});
    return true;
  });
  if (!split) {
    if (noRaise) return false;
    InvalidDN(dn);
  }
  out = std::move(pairs);
  return true;
}

}  // namespace rz::ldap
