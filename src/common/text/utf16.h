// UTF-16 little-endian code units (as Windows data stores them) to and from UTF-8, and the \u
// escapes of UTF-16 code units that JSON text is made ASCII with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/encoding.h"
#include "common/text/utf8.h"

namespace rz {

// What becomes of a surrogate that is not half of a pair, which has no UTF-8 form.
enum class LoneSurrogate : uint8_t {
  Replace,  // U+FFFD: the result is always valid UTF-8
  Keep,     // its own three-byte form (WTF-8): the text converts back to the very same code units
};

// Appends the UTF-8 form of `units`, 2 bytes per code unit, little-endian (an odd last byte is
// ignored). `Text` is any string type with push_back (a secret's buffer too).
template <class Text>
void AppendUtf8FromUtf16Le(std::string_view units, Text& out, LoneSurrogate lone = LoneSurrogate::Replace) {
  // Not LittleEndianAt: every index here is below units.size() / 2, and this is the inner loop of
  // every UTF-16 conversion, which a bounds check per unit would only slow.
  auto unitAt = [&](size_t index) {
    return static_cast<uint32_t>(static_cast<uint8_t>(units[2 * index])) |
           static_cast<uint32_t>(static_cast<uint8_t>(units[2 * index + 1])) << 8;
  };
  const size_t count = units.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    uint32_t code = unitAt(i);
    if (code >= 0xD800 && code <= 0xDFFF) {
      uint32_t low = i + 1 < count ? unitAt(i + 1) : 0;
      if (code <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else if (lone == LoneSurrogate::Replace) {
        code = 0xFFFD;
      }
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
}

inline std::string Utf16LeToUtf8(std::string_view units, LoneSurrogate lone = LoneSurrogate::Replace) {
  std::string text;
  text.reserve(units.size() / 2);
  AppendUtf8FromUtf16Le(units, text, lone);
  return text;
}

// UTF-16 code units of UTF-8 text: a code point above U+FFFF counts twice; a byte that starts
// no valid sequence counts as one unit of its own value; the three-byte form of a lone surrogate
// (LoneSurrogate::Keep) gives that surrogate back.
template <class Visit>
void ForEachUtf16Unit(std::string_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) {
    Utf8Char character = DecodeUtf8(text, i, Utf8Forms::Loose);
    if (!character.valid) character.length = 1;  // its code is the byte's value
    i += character.length;
    const uint32_t code = character.code;
    if (code > 0xFFFF) {
      visit(0xD800 + ((code - 0x10000) >> 10));
      visit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      visit(code);
    }
  }
}

// The UTF-16LE bytes of UTF-8 text, appended to `out` (any string type with push_back).
template <class Text>
void AppendUtf16LeFromUtf8(std::string_view text, Text& out) {
  ForEachUtf16Unit(text, [&](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  });
}

// The \u escapes of JSON text: one per UTF-16 code unit, so two (a surrogate pair) above U+FFFF.

// \u and the four hexadecimal digits of one code unit, written at `at` (6 bytes).
inline char* WriteUnicodeEscape(char* at, uint32_t unit, HexCase digits = HexCase::Lower) noexcept {
  *at++ = '\\';
  *at++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *at++ = HexDigit(unit >> shift, digits);
  return at;
}

// The escapes of a code point up to U+10FFFF: one, or a surrogate pair above U+FFFF.
inline void AppendUnicodeEscape(std::string& out, uint32_t code, HexCase digits = HexCase::Lower) {
  char buffer[12];
  char* end = buffer;
  if (code > 0xFFFF) {
    end = WriteUnicodeEscape(end, 0xD800 + ((code - 0x10000) >> 10), digits);
    code = 0xDC00 + ((code - 0x10000) & 0x3FF);
  }
  end = WriteUnicodeEscape(end, code, digits);
  out.append(buffer, end);
}

// What an escaper writes for bytes that form no UTF-8 character.
enum class BadUtf8 : uint8_t {
  Latin1,   // each byte as the character of its own value
  Replace,  // U+FFFD for each bad stretch (a truncated sequence is one)
};

// Escapes the character at text[at] and returns the number of bytes it took.
inline size_t AppendEscapedCharacter(std::string& out, std::string_view text, size_t at, Utf8Forms forms,
                                     BadUtf8 bad, HexCase digits = HexCase::Lower) {
  Utf8Char character = DecodeUtf8(text, at, forms);
  if (!character.valid) {
    if (bad == BadUtf8::Latin1) character.length = 1;
    else character.code = 0xFFFD;
  }
  AppendUnicodeEscape(out, character.code, digits);
  return character.length;
}

}  // namespace rz
