// Writing JSON text and the texts of numbers and dates.
#include "common/values/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text/short_words.h"
#include "common/text/utf16.h"
#include "common/values/json_doc.h"
#include "common/values/nesting.h"

namespace rz {
namespace {

// 0: copy; 1: \u00xx; other: the letter after the backslash.
constexpr auto kEscapes = [] {
  struct Table {
    char code[256] = {};
  } table;
  for (int c = 0; c < 0x20; ++c) table.code[c] = 1;
  table.code[static_cast<unsigned char>('"')] = '"';
  table.code[static_cast<unsigned char>('\\')] = '\\';
  table.code[static_cast<unsigned char>('\n')] = 'n';
  table.code[static_cast<unsigned char>('\r')] = 'r';
  table.code[static_cast<unsigned char>('\t')] = 't';
  table.code[static_cast<unsigned char>('\b')] = 'b';
  table.code[static_cast<unsigned char>('\f')] = 'f';
  return table;
}();

// Python's repr layout from the shortest scientific form "d[.ddd]e[+-]xx", written at `at`,
// which has kNumberRoom bytes.
char* WriteReprLayout(char* at, double value) {
  char buffer[kNumberRoom];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = text.size() - 1;  // the exponent is at most a few characters from the end
  while (text[e] != 'e') --e;
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  if (mantissa.front() == '-') {
    *at++ = '-';
    mantissa.remove_prefix(1);
  }
  char digits[kNumberRoom];
  size_t count = 0;
  for (char c : mantissa)
    if (c != '.') digits[count++] = c;
  auto put = [&at](const char* from, size_t size) { at = static_cast<char*>(std::memcpy(at, from, size)) + size; };
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      put("0.000", static_cast<size_t>(1 - exponent));  // "0." and the zeros after the point
      put(digits, count);
    } else {
      size_t intDigits = static_cast<size_t>(exponent) + 1;
      if (count <= intDigits) {
        put(digits, count);
        at = std::fill_n(at, intDigits - count, '0');
        put(".0", 2);
      } else {
        put(digits, intDigits);
        *at++ = '.';
        put(digits + intDigits, count - intDigits);
      }
    }
    return at;
  }
  *at++ = digits[0];
  if (count > 1) {
    *at++ = '.';
    put(digits + 1, count - 1);
  }
  *at++ = 'e';
  *at++ = exponent < 0 ? '-' : '+';
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude >= 100) *at++ = static_cast<char>('0' + magnitude / 100);
  *at++ = static_cast<char>('0' + magnitude / 10 % 10);
  *at++ = static_cast<char>('0' + magnitude % 10);
  return at;
}

}  // namespace

bool IsAscii(std::string_view text) noexcept {
  // Whole words, the last one overlapping the one before: no loop over single bytes.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  size_t size = text.size();
  if (size < 8) return (ShortTextWord(p, size, 0) & kHigh) == 0;
  uint64_t bits = Load64(p + size - 8);
  for (size_t i = 0; i + 8 < size; i += 8) bits |= Load64(p + i);
  return (bits & kHigh) == 0;
}


namespace {

// Whether any of the eight bytes of `word` needs an escape: below 0x20, a quote or a backslash.
// Bytes from 0x80 up (UTF-8 and Latin-1 text) never do.
bool NeedsEscape(uint64_t word) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t quotes = word ^ (kOnes * '"'), backslashes = word ^ (kOnes * '\\');
  uint64_t below = (word - kOnes * 0x20) & ~word;
  uint64_t zeroQuote = (quotes - kOnes) & ~quotes;
  uint64_t zeroBackslash = (backslashes - kOnes) & ~backslashes;
  return ((below | zeroQuote | zeroBackslash) & kHigh) != 0;
}

char* Put(char* at, std::string_view text) noexcept {
  return static_cast<char*>(std::memcpy(at, text.data(), text.size())) + text.size();
}

// `before` "text" `after` through a std::string: most texts need no escape, and then everything
// goes in with one copy.
void AppendQuoted(std::string& out, std::string_view before, std::string_view text, std::string_view after) {
  if (HasNoEscape(text)) {
    size_t at = out.size();
    out.append(before.size() + text.size() + 2 + after.size(), '"');
    char* p = out.data() + at;
    for (char c : before) *p++ = c;  // a character or two: no call for them
    std::memcpy(p + 1, text.data(), text.size());
    p += text.size() + 2;
    for (char c : after) *p++ = c;
    return;
  }
  out.append(before);
  out.push_back('"');
  AppendJsonStringContent(out, text);
  out.push_back('"');
  out.append(after);
}

}  // namespace

namespace {

// Whether a text of fewer than 16 bytes needs no escape: one or two words, the second
// overlapping the first, with no loop over single bytes. Most texts (names, short values) are
// that short, and a byte loop there costs more than the check.
inline bool ShortTextIsPlain(const char* p, size_t size) noexcept {
  if (size >= 8) return !NeedsEscape(Load64(p)) && !NeedsEscape(Load64(p + size - 8));
  return !NeedsEscape(ShortTextWord(p, size, 0x0101010101010101ull * 'a'));  // filled with plain bytes
}

}  // namespace

// Bytes are read twice where the words overlap, which does not change the answer.
bool HasNoEscape(std::string_view text) noexcept {
  const char* p = text.data();
  size_t size = text.size();
  if (size < 16) return ShortTextIsPlain(p, size);
  for (size_t i = 0; i + 8 < size; i += 8)
    if (NeedsEscape(Load64(p + i))) return false;
  return !NeedsEscape(Load64(p + size - 8));
}

char* WriteJsonStringContent(char* at, std::string_view text) noexcept {
  const char* run = text.data();
  const char* end = text.data() + text.size();
  const char* p = run;
  while (p < end) {
    // Whole words of plain bytes are skipped at once; the run is copied at once.
    if (end - p >= 8 && !NeedsEscape(Load64(p))) {
      p += 8;
      continue;
    }
    const char* stop = end - p >= 8 ? p + 8 : end;
    for (; p < stop; ++p) {
      char code = kEscapes.code[static_cast<unsigned char>(*p)];
      if (code == 0) continue;
      at = Put(at, std::string_view(run, static_cast<size_t>(p - run)));
      run = p + 1;
      if (code == 1) {
        at = WriteUnicodeEscape(at, static_cast<unsigned char>(*p));
      } else {
        *at++ = '\\';
        *at++ = code;
      }
    }
  }
  return Put(at, std::string_view(run, static_cast<size_t>(end - run)));
}

namespace {

// Copies 16 bytes unless one of them needs an escape (then nothing is written).
bool CopyPlainBlock(char* at, const char* text) noexcept {
#if defined(__SSE2__)
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
  __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  if (_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)))) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), block);
#else
  if (NeedsEscape(Load64(text)) || NeedsEscape(Load64(text + 8))) return false;
  std::memcpy(at, text, 16);
#endif
  return true;
}

}  // namespace

char* WriteJsonQuoted(char* at, std::string_view text) noexcept {
  // Checked and copied in one pass; from the first block that needs an escape on, the text is
  // written by the escaping writer.
  *at++ = '"';
  const char* p = text.data();
  size_t size = text.size();
  if (size < 16) {
    at = ShortTextIsPlain(p, size) ? CopyShortText(at, p, size) : WriteJsonStringContent(at, text);
  } else {
    size_t i = 0;
    for (; i + 16 <= size; i += 16)
      if (!CopyPlainBlock(at + i, p + i)) break;
    // The last block overlaps the ones before it (their bytes are written again, unchanged).
    if (i + 16 <= size || (i < size && !CopyPlainBlock(at + size - 16, p + size - 16))) {
      at = WriteJsonStringContent(at + i, text.substr(i));
    } else {
      at += size;
    }
  }
  *at = '"';
  return at + 1;
}

char* WriteJsonDouble(char* at, double value) noexcept {
  if (!std::isfinite(value)) return Put(at, "null");
  return WriteReprLayout(at, value);
}

char* WriteJsonInteger(char* at, int64_t value) noexcept { return std::to_chars(at, at + kNumberRoom, value).ptr; }

void AppendJsonString(std::string& out, std::string_view text) { AppendQuoted(out, {}, text, {}); }

void AppendJsonMemberName(std::string& out, std::string_view name, bool first) {
  AppendQuoted(out, first ? std::string_view() : std::string_view(","), name, ":");
}

void AppendJsonStringContent(std::string& out, std::string_view text) {
  // A chunk at a time, so that a long text never needs six times its size in spare room.
  for (size_t from = 0; from < text.size(); from += kJsonChunk) {
    std::string_view chunk = text.substr(from, kJsonChunk);
    size_t at = out.size();
    out.resize(at + kEscapedRoomPerByte * chunk.size());
    char* end = WriteJsonStringContent(out.data() + at, chunk);
    out.resize(static_cast<size_t>(end - out.data()));
  }
}

void AppendJsonDouble(std::string& out, double value) {
  char buffer[kNumberRoom];
  out.append(buffer, WriteJsonDouble(buffer, value));
}

std::string DoubleToText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[kNumberRoom];
  return std::string(buffer, WriteReprLayout(buffer, value));
}

void AppendJsonInteger(std::string& out, int64_t value) {
  char buffer[kNumberRoom];
  out.append(buffer, WriteJsonInteger(buffer, value));
}

void AppendJsonUnsigned(std::string& out, uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendCurrency(std::string& out, int64_t scaled) {
  uint64_t magnitude = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (scaled < 0) out.push_back('-');
  AppendJsonUnsigned(out, magnitude / 10000);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction == 0) return;
  char digits[5] = {static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
                    static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10), 0};
  size_t length = 4;
  while (digits[length - 1] == '0') --length;
  out.push_back('.');
  out.append(digits, length);
}

void AppendIsoDateTime(std::string& out, DateTimeValue value) {
  DateTimeParts parts = DecodeDateTime(value);
  char buffer[40];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.month,
                             parts.day, parts.hour, parts.minute, parts.second);
  out.append(buffer, static_cast<size_t>(length));
  if (parts.millisecond) {
    length = std::snprintf(buffer, sizeof buffer, ".%03d", parts.millisecond);
    out.append(buffer, static_cast<size_t>(length));
  }
}

void AppendVariantJson(std::string& out, const Variant& value) {
  switch (value.Kind()) {
    case VariantKind::Empty:
    case VariantKind::Null:
      out.append("null");
      break;
    case VariantKind::Int8:
    case VariantKind::UInt8:
    case VariantKind::Int16:
    case VariantKind::UInt16:
    case VariantKind::Int32:
    case VariantKind::UInt32:
    case VariantKind::Int64:
      AppendJsonInteger(out, value.AsInt64());
      break;
    case VariantKind::UInt64:
      AppendJsonUnsigned(out, value.AsUInt64());
      break;
    case VariantKind::Single:
    case VariantKind::Double:
      AppendJsonDouble(out, value.AsDouble());
      break;
    case VariantKind::Currency:
      AppendCurrency(out, value.CurrencyScaledValue());
      break;
    case VariantKind::DateTime:
      out.push_back('"');
      AppendIsoDateTime(out, value.AsDateTime());
      out.push_back('"');
      break;
    case VariantKind::Boolean:
      out.append(value.AsBoolean() ? "true" : "false");
      break;
    case VariantKind::Text:
    case VariantKind::WideText:
      AppendJsonString(out, value.TextValue());
      break;
    case VariantKind::Array: {
      NestingGuard nesting;
      out.push_back('[');
      bool first = true;
      for (const Variant& item : value.Items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendVariantJson(out, item);
      }
      out.push_back(']');
      break;
    }
    case VariantKind::Document:
      value.Doc().AppendJson(out);
      break;
    case VariantKind::BigInteger:
      out.append(value.BigIntegerDigits());
      break;
  }
}

std::string VariantToJson(const Variant& value) {
  std::string out;
  AppendVariantJson(out, value);
  return out;
}

std::string JsonToAsciiEscaped(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
    } else if (c == '\\') {
      out.append(json.substr(i, 2));
      i += 2;
    } else if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '/') {
      out += "\\/";
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      // Loose, as this form has always been read: an encoded surrogate or an overlong form is
      // written as the code it spells (a peer that reads UTF-16 gets that unit back); a stray
      // byte as the Latin-1 character of its value.
      i += AppendEscapedCharacter(out, json, i, Utf8Forms::Loose, BadUtf8::Latin1);
    }
  }
  return out;
}

}  // namespace rz
