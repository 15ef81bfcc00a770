// UTF-16 little-endian code units (as Windows data stores them) to and from UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
inline size_t Utf8SequenceLength(std::string_view text, size_t i) {
  auto lead = static_cast<uint8_t>(text[i]);
  size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) return 1;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return 1;
  return length;
}

template <class Visit>
void ForEachUtf16Unit(std::string_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) {
    size_t length = Utf8SequenceLength(text, i);
    uint32_t code = static_cast<uint8_t>(text[i]);
    if (length > 1) code &= 0x7F >> length;
    for (size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<uint8_t>(text[i + k]) & 0x3F);
    i += length;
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

}  // namespace rz
