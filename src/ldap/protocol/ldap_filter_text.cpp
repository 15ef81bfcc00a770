// Filter texts built from outside names: every outside value is escaped so that it can never
// change the shape of the filter it is put into.
#include "ldap/protocol/ldap_filter_text.h"

#include <array>

#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/utf8.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

constexpr std::array<std::string_view, 14> kObjectFilterItems = {
    "",
    "(objectClass=*)",
    "(sAMAccountType=805306368)",
    "(objectCategory=group)",
    "(objectClass=contact)",
    "(objectCategory=computer)",
    "(objectCategory=organizationalUnit)",
    "(objectCategory=container)",
    "(objectCategory=builtinDomain)",
    "(objectCategory=domain)",
    "(objectClass=trustedDomain)",
    "(objectCategory=groupPolicyContainer)",
    "(objectClass=serviceConnectionPoint)",
    "(sAMAccountType=805306368)(accountExpires>=1)(accountExpires<=9223372036854775806)",
};

bool IsPlainIdentifier(std::string_view text) {
  if (text.empty() || !(IsAsciiAlpha(text[0]) || text[0] == '_')) return false;
  for (char c : text)
    if (!(IsAsciiAlnum(c) || c == '_')) return false;
  return true;
}

void AppendHexEscape(std::string& out, char c) {
  out.push_back('\\');
  AppendHexByte(out, static_cast<uint8_t>(c), HexCase::Upper);
}

// Control bytes and the characters that shape a filter or a DN, "*" aside.
bool IsFilterSyntax(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("!&()/<=>\\|~").find(c) != std::string_view::npos;
}

template <class NeedsEscape>
std::string Escaped(std::string_view text, NeedsEscape&& needsEscape) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (needsEscape(c))
      AppendHexEscape(out, c);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view ObjectFilterItems(ObjectFilter filter) { return kObjectFilterItems.at(static_cast<size_t>(filter)); }

bool LdapIsValidName(std::string_view text) {
  return !text.empty() && text.find_first_of("*\\") == std::string_view::npos && IsValidUtf8(text);
}

bool LdapEscapeName(std::string_view text, std::string& escaped) {
  if (!LdapIsValidName(text)) return false;
  if (IsPlainIdentifier(text)) {
    escaped = text;
    return true;
  }
  escaped = Escaped(text, [](char c) { return c == '*' || IsFilterSyntax(c); });
  return true;
}

std::string LdapEscapeMatch(std::string_view text) {
  if (IsPlainIdentifier(text)) return std::string(text);
  return Escaped(text, IsFilterSyntax);
}

std::string LdapValidateName(std::string_view text) {
  std::string escaped;
  if (!LdapEscapeName(text, escaped)) throw ELdap("Invalid input name: " + std::string(text));
  return escaped;
}

std::string LdapEscapeDNValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool syntax = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
                        std::string_view(",+\"\\<>;=").find(c) != std::string_view::npos;
    const bool edge = (i == 0 && (c == '#' || c == ' ')) || (i + 1 == value.size() && c == ' ');
    if (syntax || edge)
      AppendHexEscape(out, c);
    else
      out.push_back(c);
  }
  return out;
}

// "*" is a legal character of a common name; every filter escapes a DN's value, so it never
// becomes a wildcard.
bool LdapIsValidDistinguishedName(std::string_view text) { return !text.empty() && IsValidUtf8(text); }

std::string LdapValidateDistinguishedName(std::string_view text) {
  if (!LdapIsValidDistinguishedName(text)) throw ELdap("Invalid distinguishedName: " + std::string(text));
  return std::string(text);
}

std::string LdapEscapeFilterValue(std::string_view value) {
  return Escaped(value,
                 [](char c) { return c == '\0' || std::string_view("*()\\").find(c) != std::string_view::npos; });
}

std::string ObjectFilterText(ObjectFilter filter, std::string_view accountName, std::string_view distinguishedName,
                             std::string_view userPrincipalName, std::string_view customFilter) {
  std::string text;
  int given = 0;
  if (!accountName.empty()) {
    const bool addDollar = filter == ObjectFilter::Computers && accountName.back() != '$';
    text += "(sAMAccountName=" + LdapValidateName(accountName) + (addDollar ? "$)" : ")");
    ++given;
  }
  if (!distinguishedName.empty()) {
    // A DN may hold "(", ")" and "\" legitimately: escape them so they stay part of the value.
    text += "(distinguishedName=" + LdapEscapeFilterValue(LdapValidateDistinguishedName(distinguishedName)) + ")";
    ++given;
  }
  if (!userPrincipalName.empty()) {
    text += "(userPrincipalName=" + LdapValidateName(userPrincipalName) + ")";
    ++given;
  }
  if (given > 1) text = "(|" + text + ")";
  if (filter != ObjectFilter::None || !customFilter.empty())
    text = "(&" + std::string(ObjectFilterItems(filter)) + text + std::string(customFilter) + ")";
  return text;
}

std::string UacFilterText(std::string_view attribute, uint32_t include, uint32_t exclude) {
  const std::string attributeText(attribute);
  std::string text;
  if (include != 0) text = "(" + attributeText + ":1.2.840.113556.1.4.803:=" + std::to_string(include) + ")";
  // Excluded bits use the bitwise-OR rule: an entry with any one of them is left out, not only
  // one that has them all.
  if (const uint32_t without = exclude & ~include; without != 0)
    text = "(!(" + attributeText + ":1.2.840.113556.1.4.804:=" + std::to_string(without) + "))" + text;
  return text;
}

}  // namespace rz::ldap
