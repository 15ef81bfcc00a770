// JSON string content from texts stored a character per 1, 2 or 4 bytes, written as UTF-8.
#include <cstring>

#include "common/cpu_features.h"
#include "common/json_writer.h"

namespace rz {
namespace {

constexpr bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One character: an escape, its UTF-8 form, or null for a surrogate.
template <class Unit>
inline char* WriteCharacter(char* at, Unit unit) noexcept {
  uint32_t c = unit;
  if (c < 0x80) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      *at++ = static_cast<char>(c);
      return at;
    }
    char byte = static_cast<char>(c);
    return WriteJsonStringContent(at, std::string_view(&byte, 1));
  }
  if (c < 0x800) {
    *at++ = static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    if (IsSurrogate(c)) return nullptr;
    *at++ = static_cast<char>(0xE0 | (c >> 12));
    *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    *at++ = static_cast<char>(0xF0 | (c >> 18));
    *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  *at++ = static_cast<char>(0x80 | (c & 0x3F));
  return at;
}

template <class Unit>
char* WriteCharacters(char* at, const Unit* text, size_t size) noexcept {
  for (size_t i = 0; i < size && at; ++i) at = WriteCharacter(at, text[i]);
  return at;
}

#if defined(__SSE2__)
// Sixteen characters at a time: most of a text in any script is spaces, digits and punctuation,
// plain ASCII that is one byte in UTF-8 and needs no escape. Each form below narrows the block to
// bytes (right where the characters are plain ASCII) and gives the mask of those that are not.

unsigned NarrowBlock(const uint8_t* text, __m128i& bytes) noexcept {
  bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  // Signed: bytes from 0x80 up are negative, so below 0x20 as controls are.
  __m128i outside = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, _mm_or_si128(quote, backslash))));
}

// Eight 16-bit characters below 0x80 where `ascii` is set: all bits set for those that are not
// plain ASCII.
inline __m128i NotPlain16(__m128i units, __m128i ascii) noexcept {
  __m128i control = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFFE0))), _mm_setzero_si128());
  __m128i quote = _mm_cmpeq_epi16(units, _mm_set1_epi16('"'));
  __m128i backslash = _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'));
  return _mm_or_si128(_mm_andnot_si128(ascii, _mm_set1_epi8(-1)), _mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

inline __m128i Ascii16(__m128i units) noexcept {
  return _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
}

unsigned NarrowBlock(const uint16_t* text, __m128i& bytes) noexcept {
  __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 8));
  bytes = _mm_packus_epi16(low, high);
  __m128i notPlain = _mm_packs_epi16(NotPlain16(low, Ascii16(low)), NotPlain16(high, Ascii16(high)));
  return static_cast<unsigned>(_mm_movemask_epi8(notPlain));
}

unsigned NarrowBlock(const uint32_t* text, __m128i& bytes) noexcept {
  __m128i units[4], ascii[4];
  for (int k = 0; k < 4; ++k) {
    units[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 4 * k));
    ascii[k] = _mm_cmpeq_epi32(_mm_and_si128(units[k], _mm_set1_epi32(static_cast<int>(0xFFFFFF80))), _mm_setzero_si128());
  }
  // Saturated to 16 bits: a character beyond 0x7FFF becomes 0x7FFF, no quote, backslash or control.
  __m128i low = _mm_packs_epi32(units[0], units[1]), high = _mm_packs_epi32(units[2], units[3]);
  bytes = _mm_packus_epi16(low, high);
  __m128i notPlain = _mm_packs_epi16(NotPlain16(low, _mm_packs_epi32(ascii[0], ascii[1])),
                                     NotPlain16(high, _mm_packs_epi32(ascii[2], ascii[3])));
  return static_cast<unsigned>(_mm_movemask_epi8(notPlain));
}
#endif

#if defined(__x86_64__)
// The same thirty-two characters at a time, for processors that have it. Characters of 32 bits
// (rare: texts with characters beyond 16 bits) keep the 16-character form.

__attribute__((target("avx2"))) unsigned NarrowBlockAvx2(const uint8_t* text, __m256i& bytes) noexcept {
  bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  __m256i outside = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), bytes);  // signed, as above
  __m256i quote = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'));
  __m256i backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(outside, _mm256_or_si256(quote, backslash))));
}

__attribute__((target("avx2"))) inline __m256i NotPlain16Avx2(__m256i units) noexcept {
  __m256i zero = _mm256_setzero_si256();
  __m256i ascii = _mm256_cmpeq_epi16(_mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero);
  __m256i control = _mm256_cmpeq_epi16(_mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xFFE0))), zero);
  __m256i quote = _mm256_cmpeq_epi16(units, _mm256_set1_epi16('"'));
  __m256i backslash = _mm256_cmpeq_epi16(units, _mm256_set1_epi16('\\'));
  return _mm256_or_si256(_mm256_andnot_si256(ascii, _mm256_set1_epi8(-1)),
                         _mm256_or_si256(control, _mm256_or_si256(quote, backslash)));
}

__attribute__((target("avx2"))) unsigned NarrowBlockAvx2(const uint16_t* text, __m256i& bytes) noexcept {
  __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 16));
  // Packing works within each 128-bit half: the quarters are put back in order after.
  constexpr int kInOrder = 0xD8;  // quarters 0, 2, 1, 3
  bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), kInOrder);
  __m256i notPlain = _mm256_permute4x64_epi64(_mm256_packs_epi16(NotPlain16Avx2(low), NotPlain16Avx2(high)), kInOrder);
  return static_cast<unsigned>(_mm256_movemask_epi8(notPlain));
}

// Advances `i` past the blocks it wrote; null at a surrogate.
template <class Unit>
__attribute__((target("avx2"))) char* WriteWideAvx2(char* at, const Unit* text, size_t size, size_t& i) noexcept {
  while (i + 32 <= size) {
    __m256i bytes;
    unsigned notPlain = NarrowBlockAvx2(text + i, bytes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
    if (notPlain == 0) {
      at += 32;
      i += 32;
      continue;
    }
    auto plain = static_cast<size_t>(__builtin_ctz(notPlain));
    at = WriteCharacter(at + plain, text[i + plain]);
    if (!at) return nullptr;
    i += plain + 1;
  }
  return at;
}
#endif

template <class Unit>
char* WriteWide(char* at, const Unit* text, size_t size) noexcept {
  size_t i = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(Unit) <= 2) {
    if (HasAvx2() && !(at = WriteWideAvx2(at, text, size, i))) return nullptr;
  }
#endif
#if defined(__SSE2__)
  // The whole narrowed block is stored, and the cursor moves past its plain characters only: the
  // room asked for the characters left (six bytes each) holds the sixteen bytes.
  while (i + 16 <= size) {
    __m128i bytes;
    unsigned notPlain = NarrowBlock(text + i, bytes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
    if (notPlain == 0) {
      at += 16;
      i += 16;
      continue;
    }
    auto plain = static_cast<size_t>(__builtin_ctz(notPlain));
    at = WriteCharacter(at + plain, text[i + plain]);
    if (!at) return nullptr;
    i += plain + 1;
  }
#endif
  return WriteCharacters(at, text + i, size - i);
}

}  // namespace

char* WriteJsonWideContent(char* at, const uint8_t* text, size_t size) noexcept { return WriteWide(at, text, size); }
char* WriteJsonWideContent(char* at, const uint16_t* text, size_t size) noexcept { return WriteWide(at, text, size); }
char* WriteJsonWideContent(char* at, const uint32_t* text, size_t size) noexcept { return WriteWide(at, text, size); }

}  // namespace rz
