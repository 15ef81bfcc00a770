// Valid UTF-8 to a character per unit, sixteen or thirty-two ASCII bytes at a time.
#include "common/utf8.h"

#include <algorithm>
#include <cstring>

#include "common/cpu_features.h"

namespace rz {
namespace {

// The first character at `p`, advancing p past it.
inline uint32_t NextCharacter(const uint8_t*& p) noexcept {
  uint32_t c = *p;
  if (c < 0x80) {
    p += 1;
  } else if (c < 0xE0) {
    c = (c & 0x1F) << 6 | (p[1] & 0x3Fu);
    p += 2;
  } else if (c < 0xF0) {
    c = (c & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    p += 3;
  } else {
    c = (c & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    p += 4;
  }
  return c;
}

// Characters up to the next ASCII one: words in other scripts are runs of them, which would
// otherwise be checked a vector at a time for each character.
template <class Unit>
inline void DecodeRunBeyondAscii(const uint8_t*& p, const uint8_t* end, Unit*& out) noexcept {
  do {
    *out++ = static_cast<Unit>(NextCharacter(p));
  } while (p < end && *p >= 0x80);
}

#if defined(__SSE2__)
inline void StoreWidened(__m128i bytes, uint8_t* out) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

inline void StoreWidened(__m128i bytes, uint16_t* out) noexcept {
  __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
}

inline void StoreWidened(__m128i bytes, uint32_t* out) noexcept {
  __m128i zero = _mm_setzero_si128();
  __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(high, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(high, zero));
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline void StoreWidenedAvx2(__m256i bytes, uint8_t* out) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

__attribute__((target("avx2"))) inline void StoreWidenedAvx2(__m256i bytes, uint16_t* out) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
}

__attribute__((target("avx2"))) inline void StoreWidenedAvx2(__m256i bytes, uint32_t* out) noexcept {
  __m128i halves[2] = {_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)};
  for (int k = 0; k < 2; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), _mm256_cvtepu8_epi32(halves[k]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k + 8), _mm256_cvtepu8_epi32(_mm_srli_si128(halves[k], 8)));
  }
}

// The wide form of the loop below, for processors that have it: advances `p` and `out` while
// thirty-two bytes are left.
template <class Unit>
__attribute__((target("avx2"))) void DecodeAvx2(const uint8_t*& p, const uint8_t* end, Unit*& out) noexcept {
  while (end - p >= 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    auto high = static_cast<unsigned>(_mm256_movemask_epi8(block));
    if (high == 0) {
      StoreWidenedAvx2(block, out);
      p += 32;
      out += 32;
      continue;
    }
    for (const uint8_t* stop = p + __builtin_ctz(high); p < stop;) *out++ = *p++;
    DecodeRunBeyondAscii(p, end, out);
  }
}
#endif

template <class Unit>
void Decode(std::string_view text, Unit* out) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
#if defined(__x86_64__)
  if (HasAvx2()) DecodeAvx2(p, end, out);
#endif
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
      if (high == 0) {
        StoreWidened(block, out);
        p += 16;
        out += 16;
        continue;
      }
      // The ASCII bytes before the first character beyond, then that character.
      for (const uint8_t* stop = p + __builtin_ctz(high); p < stop;) *out++ = *p++;
      DecodeRunBeyondAscii(p, end, out);
      continue;
    }
#endif
    *out++ = static_cast<Unit>(NextCharacter(p));
  }
}

}  // namespace

Utf8Measure MeasureValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t size = text.size(), i = 0, continuations = 0;
  uint8_t highest = 0;
#if defined(__SSE2__)
  // Continuation bytes are counted per lane (subtracting the compare's -1), the lanes summed
  // before they can overflow.
  __m128i top = _mm_setzero_si128(), sums = _mm_setzero_si128();
  while (i + 16 <= size) {
    __m128i counts = _mm_setzero_si128();
    for (size_t stop = std::min(size & ~size_t{15}, i + 255 * 16); i < stop; i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      top = _mm_max_epu8(top, block);
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                   _mm_set1_epi8(static_cast<char>(0x80))));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counts, _mm_setzero_si128()));
  }
  alignas(16) uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), top);
  for (uint8_t lane : lanes) highest = lane > highest ? lane : highest;
  alignas(16) uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums);
  continuations = static_cast<size_t>(halves[0] + halves[1]);
#endif
  for (; i < size; ++i) {
    highest = p[i] > highest ? p[i] : highest;
    continuations += (p[i] & 0xC0) == 0x80;
  }
  // Continuation bytes (0x80 to 0xBF) are below every lead byte beyond ASCII, so the highest byte
  // is the widest character's lead: C2 and C3 start Latin-1 ones, F0 and up those beyond 16 bits.
  uint32_t maxCharacter = highest < 0x80 ? 0x7F : highest < 0xC4 ? 0xFF : highest < 0xF0 ? 0xFFFF : 0x10FFFF;
  return {size - continuations, maxCharacter};
}

void DecodeValidUtf8(std::string_view text, uint8_t* out) noexcept { Decode(text, out); }
void DecodeValidUtf8(std::string_view text, uint16_t* out) noexcept { Decode(text, out); }
void DecodeValidUtf8(std::string_view text, uint32_t* out) noexcept { Decode(text, out); }

}  // namespace rz
