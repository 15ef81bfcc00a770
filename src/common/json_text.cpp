// JSON text of plain records: escaping by RFC 8259, numbers in their shortest exact form.
#include "common/json_text.h"

#include <cstdio>

#include "common/text_numbers.h"

namespace rz {

// Only the quote, the backslash and bytes below 0x20 are escaped; bytes from 0x80 up pass through,
// so UTF-8 is copied unchanged.
std::string JsonQuote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      default:
        // The cast keeps bytes from 0x80 up, which are negative as a signed char, from being taken
        // for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

void JsonObjectWriter::Key(std::string_view key) {
  // text_ starts as "{", so a size above one means a member is already written and this one needs
  // a comma first.
  if (text_.size() > 1) text_ += ',';
  text_ += JsonQuote(key);
  text_ += ':';
}

JsonObjectWriter& JsonObjectWriter::Add(std::string_view key, std::string_view value) {
  Key(key);
  text_ += JsonQuote(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Add(std::string_view key, int64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Add(std::string_view key, double value) {
  Key(key);
  text_ += FormatDouble(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Add(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::Add(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  text_ += '[';
  // An empty vector writes [].
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    text_ += JsonQuote(values[i]);
  }
  text_ += ']';
  return *this;
}

JsonObjectWriter& JsonObjectWriter::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  // The text is appended unchecked, so the output is valid JSON only if the caller passes one
  // complete JSON value.
  text_ += json;
  return *this;
}

}  // namespace rz
