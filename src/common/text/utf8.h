// UTF-8: reading one character, and well-formedness (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

// Which sequences a reader takes as characters.
enum class Utf8Forms : uint8_t {
  Strict,  // RFC 3629 only
  // Overlong forms and encoded surrogates too, as older writers and WTF-8 (LoneSurrogate::Keep)
  // make them; still nothing above U+10FFFF, which has no UTF-16 form.
  Loose,
};

// One character read from UTF-8 text.
struct Utf8Char {
  uint32_t code;   // the code point; for bytes that form no character, the value of the first one
  uint8_t length;  // bytes read: the sequence; for bytes that form none, the longest start of a
                   // sequence there (a truncated one is one bad stretch), at least 1
  bool valid;
};

// The character at text[at], which must lie inside the text; never reads past its end.
constexpr Utf8Char DecodeUtf8(std::string_view text, size_t at, Utf8Forms forms = Utf8Forms::Strict) {
  const auto lead = static_cast<uint8_t>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  const bool strict = forms == Utf8Forms::Strict;
  // An overlong form, a surrogate or a code point above U+10FFFF shows in the byte after the
  // lead: its range is narrowed for those leads.
  uint8_t length, low = 0x80, high = 0xBF;
  if (lead >= (strict ? 0xC2 : 0xC0) && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (strict && lead == 0xE0) low = 0xA0;
    if (strict && lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (strict && lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {lead, 1, false};
  }
  uint32_t code = lead & (0x7F >> length);
  for (uint8_t k = 1; k < length; ++k) {
    if (text.size() - at <= k) return {lead, k, false};
    const auto next = static_cast<uint8_t>(text[at + k]);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return {lead, k, false};
    code = code << 6 | (next & 0x3F);
  }
  return {code, length, true};
}

constexpr bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Char character = DecodeUtf8(text, i);
    if (!character.valid) return false;
    i += character.length;
  }
  return true;
}

// The characters of UTF-8 text, counted by their lead bytes (a stray byte counts as one).
inline size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// The first `count` characters of UTF-8 text, never cutting one in two.
inline std::string_view Utf8FirstCharacters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end)
    if ((static_cast<uint8_t>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  return text.substr(0, end);
}

// The longest start of UTF-8 text within `maxBytes` bytes that cuts no character in two: a
// message quoting a bounded excerpt of input stays text.
inline std::string_view Utf8Head(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // A character is at most 4 bytes: back off at most 3 continuation bytes to its lead.
  for (size_t back = 0; back < 3 && end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80; ++back) --end;
  if ((static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) end = maxBytes;  // no lead near: not UTF-8 here
  return text.substr(0, end);
}

// Bytes read as Latin-1, each the character of its own value, written in UTF-8: text that
// carries any bytes and gives them back (Utf8ToLatin1), as HTTP header values are read.
inline std::string Latin1ToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

// The bytes Latin1ToUtf8 read: UTF-8 text whose characters all lie below U+0100, one byte each;
// nothing for any other text.
inline std::optional<std::string> Utf8ToLatin1(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char character = DecodeUtf8(text, i);
    if (!character.valid || character.code > 0xFF) return std::nullopt;
    bytes += static_cast<char>(character.code);
    i += character.length;
  }
  return bytes;
}

}  // namespace rz
