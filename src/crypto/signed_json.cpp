// Canonical serialisation of signed JSON objects.
#include "crypto/signed_json.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/json_writer.h"
#include "crypto/super_object_lists.h"

namespace rz {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void AppendEscape(std::string& out, uint32_t unit, const char* digits) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there form none.
size_t Utf8SequenceAt(std::string_view text, size_t i, uint32_t& code) {
  auto lead = static_cast<uint8_t>(text[i]);
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = code << 6 | (next & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

void AppendCanonical(std::string& out, const Variant& value);

void AppendMembers(std::string& out, const JsonDoc& doc, const std::vector<size_t>& order) {
  out += '{';
  bool first = true;
  for (size_t index : order) {
    if (!first) out += ',';
    first = false;
    AppendCanonicalString(out, doc.Name(index));
    out += ':';
    AppendCanonical(out, doc.Value(index));
  }
  out += '}';
}

void AppendDocument(std::string& out, const JsonDoc& doc) {
  if (doc.IsObject()) {
    std::vector<size_t> order(doc.Count());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    AppendMembers(out, doc, order);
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
    default:
      AppendVariantJson(out, value);  // numbers, Booleans and null
  }
}

// The top-level members in byte order of their names (unsigned bytes, shorter first on a common
// prefix), without "signature", filtered by `names` when `filter` is set.
std::string CanonicalText(const JsonDoc& doc, const std::vector<std::string>& names, bool filter, bool addMissing) {
  std::unordered_set<std::string_view> listed(names.begin(), names.end());
  std::vector<size_t> order;
  for (size_t i = 0; i < doc.Count(); ++i) {
    const std::string& name = doc.Name(i);
    if (name == "signature") continue;
    if (filter && !listed.count(name)) continue;
    order.push_back(i);
  }
  JsonDoc withMissing;
  const JsonDoc* source = &doc;
  if (filter && addMissing) {
    std::vector<std::string> missing;
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names)
      if (name != "signature" && doc.IndexOf(name) < 0 && seen.insert(name).second) missing.push_back(name);
    if (!missing.empty()) {
      withMissing = JsonDoc::NewObject(doc.Options());
      for (size_t index : order) withMissing.AddMember(doc.Name(index), doc.Value(index));
      order.clear();
      for (size_t i = 0; i < withMissing.Count(); ++i) order.push_back(i);
      for (const std::string& name : missing) {
        order.push_back(withMissing.Count());
        withMissing.AddMember(name, Variant::Null());
      }
      source = &withMissing;
    }
  }
  std::stable_sort(order.begin(), order.end(), [source](size_t a, size_t b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
    return source->Name(a) < source->Name(b);
  });
  std::string out;
  AppendMembers(out, *source, order);
  return out;
}

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view utf8) {
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<uint8_t>(utf8[i]);
    if (byte < 0x80) {
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (byte < 0x20)
            AppendEscape(out, byte, kHexUpper);
          else
            out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    size_t length = Utf8SequenceAt(utf8, i, code);
    if (length == 0) {  // a stray byte stands for the character of the same value
      code = byte;
      length = 1;
    }
    if (code > 0xFFFF) {
      AppendEscape(out, 0xD800 + ((code - 0x10000) >> 10), kHexLower);
      AppendEscape(out, 0xDC00 + ((code - 0x10000) & 0x3FF), kHexLower);
    } else {
      AppendEscape(out, code, kHexLower);
    }
    i += length;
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
  return CanonicalText(doc, names, !names.empty(), false);
}

std::string SerializeDocForSignature(const JsonDoc& doc, const std::vector<std::string>& attributes) {
  std::vector<std::string> names = SignedAttributeNames(doc.Find("signed_attributes"));
  if (names.empty()) names = attributes;
  return CanonicalText(doc, names, !names.empty(), true);
}

}  // namespace rz
