// Textual search filters compiled to BER, following the client's own grammar step by step.
#include "ldap/protocol/ldap_filter.h"

#include "ldap/ber/ber_writer.h"
#include "ldap/ldap_dn.h"
#include "ldap/ldap_error.h"

namespace rz::ldap {
namespace {

// Nested groups recurse; a hostile text of many "(" must fail cleanly, not exhaust the stack.
constexpr int kMaxDepth = 256;

// The error names the text of the level being compiled; for a failing group, that is the enclosing
// level's text.
[[noreturn]] void Invalid(std::string_view level) { throw ELdap("Invalid Expression: " + std::string(level)); }

std::string CompileLevel(std::string_view level, int depth);

// Takes the next parenthesised group off `rest` and compiles its inside as a level of its own.
// Parentheses are counted without regard to escapes.
std::string TakeGroup(std::string_view& rest, std::string_view level, int depth) {
  // Text before the first "(" is passed over. A rest of two bytes or fewer cannot hold "(", an
  // item and ")".
  const size_t open = rest.find('(');
  if (rest.size() <= 2 || open == std::string_view::npos) Invalid(level);
  int nesting = 0;
  size_t close = open;
  // Counting starts at the opening parenthesis, so the loop ends at its matching ")". For
  // "(a=(1))(b=2)" it stops at index 6 and compiles "a=(1)".
  for (; close < rest.size(); ++close) {
    if (rest[close] == '(') ++nesting;
    if (rest[close] == ')' && --nesting == 0) break;
  }
  if (close >= rest.size()) Invalid(level);
  std::string compiled = CompileLevel(rest.substr(open + 1, close - open - 1), depth + 1);
  // A group with only blanks inside, such as "( )", compiles to nothing and is refused, because a
  // group needs a filter inside.
  if (compiled.empty()) Invalid(level);
  rest.remove_prefix(close + 1);
  return compiled;
}

// The do-while needs at least one group. Each call consumes one group from the front, so
// "(a=1)(b=2)" gives two filters inside the element tagged `tag`.
std::string CompileGroups(std::string_view rest, std::string_view level, uint8_t tag, int depth) {
  std::string content;
  do content += TakeGroup(rest, level, depth);
  while (!rest.empty());
  return BerElement(tag, content);
}

std::string AttributeValueAssertion(uint8_t tag, std::string_view attribute, std::string_view value) {
  std::string content = BerElement(ber::kOctetString, attribute);
  AppendBer(content, ber::kOctetString, LdapUnescape(value));
  return BerElement(tag, content);
}

std::string ExtensibleMatch(std::string_view attribute, std::string_view value, std::string_view level) {
  // `attribute` still ends with the ":" before "=". Stripping it and every ":dn" leaves the type
  // and the rule, so "cn:dn:myRule:" gives type cn, rule myRule and dnAttributes true.
  std::string description(attribute.substr(0, attribute.size() - 1));
  if (description.empty()) Invalid(level);
  bool dnAttributes = false;
  for (size_t at; (at = description.find(":dn")) != std::string::npos;) {
    description.erase(at, 3);
    dnAttributes = true;
  }
  std::string_view type = description, rule;
  if (const size_t colon = type.find(':'); colon != std::string_view::npos) {
    rule = type.substr(colon + 1);
    type = type.substr(0, colon);
  }
  std::string content;
  // An empty rule or type is left out, so ":myRule:=x" writes only the rule and the value.
  if (!rule.empty()) AppendBer(content, 0x81, rule);
  if (!type.empty()) AppendBer(content, 0x82, type);
  AppendBer(content, 0x83, LdapUnescape(value));
  if (dnAttributes) AppendBer(content, 0x84, "\xFF");
  return BerElement(0xA9, content);
}

std::string Substrings(std::string_view attribute, std::string_view value) {
  std::string parts;
  size_t start = 0;
  // Each "*" closes a piece: the piece before the first star is initial, later pieces are any, and
  // the text after the last star is final. "ab*cd*ef" gives ab, cd and ef, while "*x*" gives only
  // any x, because empty pieces are skipped.
  for (size_t star = value.find('*'); star != std::string_view::npos; star = value.find('*', start)) {
    if (star > start) AppendBer(parts, start == 0 ? 0x80 : 0x81, LdapUnescape(value.substr(start, star - start)));
    start = star + 1;
  }
  if (start < value.size()) AppendBer(parts, 0x82, LdapUnescape(value.substr(start)));
  std::string content = BerElement(ber::kOctetString, attribute);
  AppendBer(content, ber::kSequence, parts);
  return BerElement(0xA4, content);
}

std::string CompileItem(std::string_view text, std::string_view level) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) Invalid(level);
  const std::string_view attribute = text.substr(0, equals), value = text.substr(equals + 1);
  // The last character before "=" picks the match kind: "age>=5" gives attribute "age>", and so a
  // greater-or-equal test on age.
  switch (attribute.back()) {
    case ':':
      return ExtensibleMatch(attribute, value, level);
    case '<':
    case '>':
    case '~': {
      const std::string_view name = attribute.substr(0, attribute.size() - 1);
      if (name.empty()) Invalid(level);
      const uint8_t tag = attribute.back() == '<' ? 0xA6 : attribute.back() == '>' ? 0xA5 : 0xA8;
      return AttributeValueAssertion(tag, name, value);
    }
  }
  // A lone "*" value is a presence test whose content is only the attribute name; any other "*"
  // makes a substring filter.
  if (value == "*") return BerElement(0x87, attribute);
  if (value.find('*') == std::string_view::npos) return AttributeValueAssertion(0xA3, attribute, value);
  return Substrings(attribute, value);
}

std::string CompileLevel(std::string_view level, int depth) {
  if (depth > kMaxDepth) Invalid(level);
  std::string_view text = level;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  if (text.empty()) return {};
  if (text.front() == '(') {
    // The last ")" closes the outer group, so "(a=1) " is trimmed and unwrapped to "a=1". A close
    // before index 2 leaves nothing inside.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || close < 2) Invalid(level);
    text = text.substr(1, close - 1);
  }
  if (text == "*") return BerElement(0x87, "*");
  switch (text.front()) {
    case '&':
      // The whole level text is compared, so an and-group written exactly "(&)" becomes an empty
      // element instead of an error.
      return level == "(&)" ? BerElement(0xA0, "") : CompileGroups(text.substr(1), level, 0xA0, depth);
    case '|':
      return level == "(|)" ? BerElement(0xA1, "") : CompileGroups(text.substr(1), level, 0xA1, depth);
    case '!': {
      std::string_view rest = text.substr(1);
      return BerElement(0xA2, TakeGroup(rest, level, depth));
    }
  }
  return CompileItem(text, level);
}

}  // namespace

std::string CompileLdapFilter(std::string_view filter) { return CompileLevel(filter, 0); }

std::string BuildSearchRequest(std::string_view baseDN, bool typesOnly, std::string_view filter,
                               const std::vector<std::string>& attributes, LdapSearchScope scope,
                               LdapSearchAliases aliases, int32_t sizeLimit, int32_t timeLimit) {
  // A filter of blanks only compiles to nothing, and the NULL element then takes the filter's
  // place in the request.
  std::string compiled = CompileLdapFilter(filter.empty() ? std::string_view("(objectClass=*)") : filter);
  if (compiled.empty()) compiled = BerElement(ber::kNull, "");
  std::string names;
  for (const std::string& name : attributes) AppendBer(names, ber::kOctetString, name);
  // Fields follow the SearchRequest order: base, scope, aliases, size and time limits, typesOnly,
  // filter, attributes. The enum ordinals are sent as the ENUMERATED values.
  std::string content = BerElement(ber::kOctetString, baseDN);
  content += BerInteger(ber::kEnumerated, static_cast<int>(scope));
  content += BerInteger(ber::kEnumerated, static_cast<int>(aliases));
  content += BerInteger(ber::kInteger, sizeLimit);
  content += BerInteger(ber::kInteger, timeLimit);
  content += BerBoolean(typesOnly);
  content += compiled;
  AppendBer(content, ber::kSequence, names);
  return BerElement(0x63, content);
}

}  // namespace rz::ldap
