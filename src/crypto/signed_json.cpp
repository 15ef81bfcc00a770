// Canonical serialisation of signed JSON objects.
#include "crypto/signed_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

#include "common/fork_safety.h"
#include "common/text/utf16.h"
#include "common/values/json_writer.h"
#include "common/values/super_object_lists.h"

namespace rz::crypto {
namespace {

constexpr size_t kKeptBufferSize = 16 << 20;

// Raised inside a member's value; the member's name is added where it is known.
struct ENonFiniteNumber {};

void AppendCanonical(std::string& out, const Variant& value);

void AppendDocument(std::string& out, const JsonDoc& doc) {
  if (doc.IsObject()) {  // nested objects keep their order
    out += '{';
    for (size_t i = 0; i < doc.Count(); ++i) {
      if (i) out += ',';
      AppendCanonicalString(out, doc.Name(i));
      out += ':';
      AppendCanonical(out, doc.Value(i));
    }
    out += '}';
    return;
  }
  if (!doc.IsArray()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < doc.Count(); ++i) {
    if (i) out += ',';
    AppendCanonical(out, doc.Value(i));
  }
  out += ']';
}

void AppendCanonical(std::string& out, const Variant& value) {
  switch (value.Kind()) {
    case VariantKind::Text:
    case VariantKind::WideText:
      AppendCanonicalString(out, value.TextValue());
      return;
    case VariantKind::Document:
      AppendDocument(out, value.Doc());
      return;
    case VariantKind::Array:
      out += '[';
      for (size_t i = 0; i < value.Items().size(); ++i) {
        if (i) out += ',';
        AppendCanonical(out, value.Items()[i]);
      }
      out += ']';
      return;
    case VariantKind::DateTime: {
      std::string iso;
      AppendIsoDateTime(iso, value.AsDateTime());
      AppendCanonicalString(out, iso);
      return;
    }
    case VariantKind::Single:
    case VariantKind::Double:
      // JSON has no form for these: written as null they would share a signature with null.
      if (!std::isfinite(value.AsDouble())) throw ENonFiniteNumber();
      AppendVariantJson(out, value);
      return;
    default:
      AppendVariantJson(out, value);  // integers, Booleans and null
  }
}

// The top-level members in byte order of their names (unsigned bytes, shorter first on a common
// prefix), without "signature", filtered by `names` when `filter` is set; with `addMissing`,
// listed names the object lacks are written as null.
std::string CanonicalText(const SignedMembers& members, const std::vector<std::string>& names, bool filter,
                          bool addMissing) {
  static constinit ForkSafeLazy<const Variant> null;  // read by threads running at exit too
  std::unordered_set<std::string_view> listed(names.begin(), names.end());
  SignedMembers chosen;
  chosen.reserve(members.size());
  for (const SignedMember& member : members) {
    if (member.name == "signature" || (filter && !listed.count(member.name))) continue;
    chosen.push_back(member);
  }
  if (filter && addMissing) {
    std::unordered_set<std::string_view> present;
    for (const SignedMember& member : members) present.insert(member.name);
    for (const std::string& name : names)
      if (name != "signature" && present.insert(name).second) chosen.push_back({name, &null.Get([] { return Variant::Null(); })});
  }
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const SignedMember& a, const SignedMember& b) { return a.name < b.name; });
  // The text is written into a buffer this thread keeps: growing a fresh string through its
  // doublings costs more than the writing itself for large documents.
  thread_local std::string buffer;
  buffer.assign(1, '{');
  for (const SignedMember& member : chosen) {
    if (buffer.size() > 1) buffer += ',';
    AppendCanonicalString(buffer, member.name);
    buffer += ':';
    try {
      AppendCanonical(buffer, *member.value);
    } catch (const ENonFiniteNumber&) {
      throw ENotSignable("the member \"" + std::string(member.name) +
                         "\" holds a number beyond the range of a double, which has no signed form");
    }
  }
  buffer += '}';
  std::string out(buffer);
  if (buffer.capacity() > kKeptBufferSize) std::string().swap(buffer);
  return out;
}

const Variant* FindMember(const SignedMembers& members, std::string_view name) {
  for (const SignedMember& member : members)
    if (member.name == name) return member.value;
  return nullptr;
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view utf8) {
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    // Plain ASCII runs are copied as they are.
    size_t run = i;
    while (run < utf8.size()) {
      auto c = static_cast<uint8_t>(utf8[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(utf8.substr(i, run - i));
    i = run;
    if (i == utf8.size()) break;
    auto byte = static_cast<uint8_t>(utf8[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          AppendUnicodeEscape(out, byte, HexCase::Upper);  // the signers' form: controls in upper case
      }
      ++i;
      continue;
    }
    // Other characters in lower case; a stray byte stands for the character of the same value.
    i += AppendEscapedCharacter(out, utf8, i, Utf8Forms::Strict, BadUtf8::Latin1);
  }
  out += '"';
}

std::vector<std::string> SignedAttributeNames(const Variant* value) {
  std::vector<std::string> names;
  if (!value || value->IsEmptyOrNull()) return names;
  if (value->IsDocument() && value->Doc().IsArray()) {
    for (const Variant& item : value->Doc().Values()) names.push_back(item.ToText());
    return names;
  }
  return SplitAtEveryComma(value->ToText());
}

std::string SerializeForSignature(std::string_view jsonText) {
  Variant parsed;
  try {
    parsed = JsonDoc::ParseValue(jsonText);
  } catch (const EJsonParseError&) {
    throw EPelkException("SerializeForSignature: data is not a valid json object");
  }
  if (!parsed.IsDocument() || !parsed.Doc().IsObject())
    throw EPelkException("SerializeForSignature: data is not an object");
  const JsonDoc& doc = parsed.Doc();
  std::vector<std::string> names;
  // Only an array of names filters here; a joined text does not.
  const Variant* listed = doc.Find("signed_attributes");
  if (listed && listed->IsDocument() && listed->Doc().IsArray()) names = SignedAttributeNames(listed);
  try {
    return CanonicalText(MembersOf(doc), names, !names.empty(), false);
  } catch (const ENotSignable& error) {
    throw EPelkException("SerializeForSignature: " + error.Message());
  }
}

SignedMembers MembersOf(const JsonDoc& doc) {
  SignedMembers members;
  if (!doc.IsObject()) return members;
  members.reserve(doc.Count());
  for (size_t i = 0; i < doc.Count(); ++i) members.push_back({doc.Name(i), &doc.Value(i)});
  return members;
}

std::string SerializeMembersForSignature(const SignedMembers& members, const std::vector<std::string>& attributes) {
  std::vector<std::string> names = SignedAttributeNames(FindMember(members, "signed_attributes"));
  if (names.empty()) names = attributes;
  return CanonicalText(members, names, !names.empty(), true);
}

std::string SerializeDocForSignature(const JsonDoc& doc, const std::vector<std::string>& attributes) {
  return SerializeMembersForSignature(MembersOf(doc), attributes);
}

}  // namespace rz::crypto
