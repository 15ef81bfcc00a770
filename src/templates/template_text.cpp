// Camel-case splitting, snake-case joining, CSV writing and JSON escaping for the template helpers.
#include "templates/template_text.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/text/ascii.h"
#include "common/text/utf16.h"
#include "common/values/json_doc.h"
#include "text/mustache.h"

namespace rz::templates {

std::string HelperText(const Variant& value) { return value.IsEmptyOrNull() ? "null" : value.ToText(); }

const Variant* ValueAtPath(const JsonDoc& object, std::string_view path) {
  const JsonDoc* current = &object;
  for (;;) {
    if (!current->IsObject()) return nullptr;
    size_t dot = path.find('.');
    const Variant* member = current->Find(path.substr(0, dot));
    if (!member || dot == std::string_view::npos) return member;
    if (!member->IsDocument()) return nullptr;
    current = &member->Doc();
    path = path.substr(dot + 1);
  }
}

std::string UnCamelCase(std::string_view text) {
  std::string out;
  size_t words = 0;
  size_t keep = std::string::npos;  // the first character after a separator behind the first word
  auto startWord = [&] {
    if (!out.empty() && out.back() != ' ') out += ' ';
    ++words;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char previous = i ? text[i - 1] : '\0';
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '_') {
      bool doubled = next == '_';
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += doubled ? ": " : " - ";
      if (words <= 1) keep = out.size();
      if (doubled) ++i;
      continue;
    }
    if (IsAsciiUpper(c)) {
      if (!IsAsciiUpper(previous) || IsLowerAscii(next)) startWord();
    } else if (IsAsciiDigit(c)) {
      if (!IsAsciiDigit(previous)) startWord();
    } else if (words == 0) {
      ++words;
    }
    out += c;
  }
  for (size_t i = out.size(); i-- > 1;) {
    if (i == keep || !IsAsciiUpper(out[i]) || i + 1 >= out.size()) continue;
    char following = out[i + 1];
    if (following != ' ' && !IsAsciiUpper(following)) out[i] = ToLowerAscii(out[i]);
  }
  return out;
}

std::string UnSnakeCase(std::string_view text) {
  text = text.substr(0, 256);
  std::string camel;
  bool leading = true, wordStart = false;
  for (char c : text) {
    if (!IsAsciiAlnum(c)) {
      leading = false;
      wordStart = true;
      continue;
    }
    camel += (!leading && wordStart) ? ToUpperAscii(c) : c;
    wordStart = false;
  }
  return UnCamelCase(camel);
}

std::string EscapeNonAscii(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      out += json[i++];
      continue;
    }
    // Loose, as this helper has always read (an encoded surrogate gives its own escape); U+FFFD
    // for bytes that form no character, one for a truncated sequence, which never swallows the
    // byte after it.
    i += AppendEscapedCharacter(out, json, i, Utf8Forms::Loose, BadUtf8::Replace);
  }
  return out;
}

namespace {

// Numbers are written bare; everything else between double quotes.
bool IsBareNumber(const Variant& value) {
  if (value.IsInteger()) return value.AsInt64() >= INT32_MIN && value.AsInt64() <= INT32_MAX && value.Kind() != VariantKind::UInt64;
  return value.Kind() == VariantKind::Double || value.Kind() == VariantKind::Currency;
}

// A field between double quotes, each double quote inside doubled.
void AppendCsvQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t from = 0;;) {
    size_t quote = text.find('"', from);
    out.append(text.substr(from, quote == std::string_view::npos ? quote : quote + 1 - from));
    if (quote == std::string_view::npos) break;
    out += '"';
    from = quote + 1;
  }
  out += '"';
}

// A column name is quoted, by the values' rule, when a reader would otherwise take it apart:
// it holds the separator, a double quote or a line end. Other names stay bare.
void AppendCsvName(std::string& out, std::string_view name, std::string_view separator) {
  bool needsQuotes = name.find_first_of("\"\r\n") != std::string_view::npos ||
                     (!separator.empty() && name.find(separator) != std::string_view::npos);
  if (needsQuotes)
    AppendCsvQuoted(out, name);
  else
    out.append(name);
}

}  // namespace

Variant CsvHelper(const Variant& value) {
  if (!value.IsDocument() || !value.Doc().IsArray()) return Variant();
  const JsonDoc& items = value.Doc();
  if (items.Count() < 2 || !items.Value(0).IsDocument() || !items.Value(1).IsText()) return Variant();
  const std::vector<Variant>& rows = items.Value(0).Doc().Values();
  const std::string& separator = items.Value(1).TextValue();
  std::vector<std::string> columns;
  for (size_t i = 2; i < items.Count(); ++i) columns.push_back(HelperText(items.Value(i)));
  if (columns.empty()) {
    std::set<std::string, std::less<>> seen;
    for (const Variant& row : rows) {
      if (!row.IsDocument() || !row.Doc().IsObject()) continue;
      for (const std::string& name : row.Doc().Names()) {
        if (seen.insert(name).second) columns.push_back(name);
      }
    }
  }
  // Each row is at least a byte a field, the separators and its line break.
  auto isDocument = [](const Variant& row) { return row.IsDocument(); };
  auto documents = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), isDocument));
  size_t separators = columns.empty() ? 0 : columns.size() - 1;
  text::RequireRenderedSize(documents, columns.size() + separators * separator.size() + 2);
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += separator;
    AppendCsvName(out, columns[i], separator);
    text::RequireRenderedSize(out.size());
  }
  out += "\r\n";
  for (const Variant& row : rows) {
    if (!row.IsDocument()) continue;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += separator;
      // A row without the column gives null's text, quoted.
      const Variant* field = ValueAtPath(row.Doc(), columns[i]);
      const Variant* member = row.Doc().IsObject() ? row.Doc().Find(columns[i]) : nullptr;
      std::string text = field ? HelperText(*field) : "null";
      if (member && IsBareNumber(*member)) {
        out += text;
      } else {
        AppendCsvQuoted(out, text);
      }
      // Rows times columns: rows that each bring names of their own make a text of their square.
      text::RequireRenderedSize(out.size());
    }
    out += "\r\n";
  }
  return Variant::Text(std::move(out));
}

}  // namespace rz::templates
