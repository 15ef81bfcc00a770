// JSON string content from texts stored a character per 1, 2 or 4 bytes, written a character per
// unit of a layout at least as wide: the layouts of Python's str, so that the text becomes a str
// by a copy.
#include <cstring>

#include "common/cpu_features.h"
#include "common/values/json_writer.h"

namespace rz {
namespace {

constexpr bool IsSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One character: itself, an escape, or null for a surrogate.
template <class Out, class In>
inline Out* WriteCharacter(Out* at, In unit) noexcept {
  uint32_t c = unit;
  if (c >= 0x20 && c != '"' && c != '\\') {
    if (IsSurrogate(c)) return nullptr;
    *at++ = static_cast<Out>(c);
    return at;
  }
  char escape[8];
  char byte = static_cast<char>(c);
  const char* end = WriteJsonStringContent(escape, std::string_view(&byte, 1));
  for (const char* p = escape; p < end; ++p) *at++ = static_cast<Out>(static_cast<unsigned char>(*p));
  return at;
}

// Characters copied as they are, unless one of them is not written so (then they are written one
// by one): a text's last characters, fewer than a block, are checked without a branch each.
template <class Out, class In>
inline Out* WriteRun(Out* at, const In* text, size_t size) noexcept {
  bool plain = true;
  for (size_t i = 0; i < size; ++i) {
    uint32_t c = text[i];
    at[i] = static_cast<Out>(c);
    plain &= (c >= 0x20) & (c != '"') & (c != '\\') & !IsSurrogate(c);
  }
  if (plain) return at + size;
  for (size_t i = 0; i < size && at; ++i) at = WriteCharacter(at, text[i]);
  return at;
}

#if defined(__SSE2__)
// Sixteen characters at a time: most of a text in any script is written as it is. Each form below
// stores the sixteen characters widened to the output's unit, and gives the mask of those that are
// not written as they are (an escape, or a surrogate).

inline unsigned Specials8(__m128i bytes) noexcept {
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}

// All bits set in the 16-bit lanes that are not written as they are.
inline __m128i Specials16(__m128i units) noexcept {
  __m128i zero = _mm_setzero_si128();
  __m128i control = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFFE0))), zero);
  __m128i quote = _mm_cmpeq_epi16(units, _mm_set1_epi16('"'));
  __m128i backslash = _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'));
  __m128i surrogate = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800))),
                                      _mm_set1_epi16(static_cast<short>(0xD800)));
  return _mm_or_si128(_mm_or_si128(control, surrogate), _mm_or_si128(quote, backslash));
}

inline __m128i Specials32(__m128i units) noexcept {
  __m128i zero = _mm_setzero_si128();
  __m128i control = _mm_cmpeq_epi32(_mm_and_si128(units, _mm_set1_epi32(static_cast<int>(0xFFFFFFE0))), zero);
  __m128i quote = _mm_cmpeq_epi32(units, _mm_set1_epi32('"'));
  __m128i backslash = _mm_cmpeq_epi32(units, _mm_set1_epi32('\\'));
  __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(units, _mm_set1_epi32(static_cast<int>(0xFFFFF800))),
                                      _mm_set1_epi32(0xD800));
  return _mm_or_si128(_mm_or_si128(control, surrogate), _mm_or_si128(quote, backslash));
}

inline void Store(void* at, __m128i block) noexcept { _mm_storeu_si128(static_cast<__m128i*>(at), block); }
// Not checked by the address sanitizer: the last characters of a text are read as a whole block
// where that stays within their page (see WriteLast), past the end of the text.
__attribute__((no_sanitize_address)) inline __m128i Load(const void* at) noexcept {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

inline unsigned StoreBlock(uint16_t* at, const uint8_t* text) noexcept {
  __m128i bytes = Load(text);
  Store(at, _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
  Store(at + 8, _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
  return Specials8(bytes);
}

inline unsigned StoreBlock(uint16_t* at, const uint16_t* text) noexcept {
  __m128i low = Load(text), high = Load(text + 8);
  Store(at, low);
  Store(at + 8, high);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(Specials16(low), Specials16(high))));
}

inline void StoreWidened(uint32_t* at, __m128i low, __m128i high) noexcept {
  __m128i zero = _mm_setzero_si128();
  Store(at, _mm_unpacklo_epi16(low, zero));
  Store(at + 4, _mm_unpackhi_epi16(low, zero));
  Store(at + 8, _mm_unpacklo_epi16(high, zero));
  Store(at + 12, _mm_unpackhi_epi16(high, zero));
}

inline unsigned StoreBlock(uint32_t* at, const uint8_t* text) noexcept {
  __m128i bytes = Load(text);
  StoreWidened(at, _mm_unpacklo_epi8(bytes, _mm_setzero_si128()), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
  return Specials8(bytes);
}

inline unsigned StoreBlock(uint32_t* at, const uint16_t* text) noexcept {
  __m128i low = Load(text), high = Load(text + 8);
  StoreWidened(at, low, high);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(Specials16(low), Specials16(high))));
}

inline unsigned StoreBlock(uint32_t* at, const uint32_t* text) noexcept {
  __m128i specials[4];
  for (int k = 0; k < 4; ++k) {
    __m128i units = Load(text + 4 * k);
    Store(at + 4 * k, units);
    specials[k] = Specials32(units);
  }
  __m128i low = _mm_packs_epi32(specials[0], specials[1]), high = _mm_packs_epi32(specials[2], specials[3]);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

// The last characters of a text, fewer than a block. They are read as a whole block when that
// stays within their page (the characters past the end are left out of the mask; reading them
// cannot fault) and their room holds a block: short texts, the most common, take no loop.
template <class Out, class In>
inline Out* WriteLast(Out* at, const In* text, size_t size) noexcept {
  constexpr uintptr_t kPage = 4096, kBlock = 16 * sizeof(In);
  if (size * kEscapedRoomPerByte < 16 || (reinterpret_cast<uintptr_t>(text) & (kPage - 1)) > kPage - kBlock)
    return WriteRun(at, text, size);
  unsigned specials = StoreBlock(at, text) & ((1u << size) - 1);
  return specials ? WriteRun(at, text, size) : at + size;
}
#endif

#if defined(__x86_64__)
// Thirty-two characters at a time, for processors that have it, into the 16-bit layout: where a
// text goes once it holds a character beyond Latin-1, the common case of texts beyond it.

__attribute__((target("avx2"))) inline unsigned StoreBlockAvx2(uint16_t* at, const uint8_t* text) noexcept {
  __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16), _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
  __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1F)), bytes);
  __m256i quote = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'));
  __m256i backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

__attribute__((target("avx2"))) inline __m256i Specials16Avx2(__m256i units) noexcept {
  __m256i zero = _mm256_setzero_si256();
  __m256i control = _mm256_cmpeq_epi16(_mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xFFE0))), zero);
  __m256i quote = _mm256_cmpeq_epi16(units, _mm256_set1_epi16('"'));
  __m256i backslash = _mm256_cmpeq_epi16(units, _mm256_set1_epi16('\\'));
  __m256i surrogate = _mm256_cmpeq_epi16(_mm256_and_si256(units, _mm256_set1_epi16(static_cast<short>(0xF800))),
                                         _mm256_set1_epi16(static_cast<short>(0xD800)));
  return _mm256_or_si256(_mm256_or_si256(control, surrogate), _mm256_or_si256(quote, backslash));
}

__attribute__((target("avx2"))) inline unsigned StoreBlockAvx2(uint16_t* at, const uint16_t* text) noexcept {
  __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 16), high);
  // Packing works within each 128-bit half: the quarters are put back in order after.
  constexpr int kInOrder = 0xD8;  // quarters 0, 2, 1, 3
  __m256i specials = _mm256_permute4x64_epi64(_mm256_packs_epi16(Specials16Avx2(low), Specials16Avx2(high)), kInOrder);
  return static_cast<unsigned>(_mm256_movemask_epi8(specials));
}

// Advances `i` past the blocks it wrote; null at a surrogate.
template <class In>
__attribute__((target("avx2"))) uint16_t* WriteBlocksAvx2(uint16_t* at, const In* text, size_t size, size_t& i) noexcept {
  while (i + 32 <= size) {
    unsigned specials = StoreBlockAvx2(at, text + i);
    if (specials == 0) {
      at += 32;
      i += 32;
      continue;
    }
    auto plain = static_cast<size_t>(__builtin_ctz(specials));
    at = WriteCharacter(at + plain, text[i + plain]);
    if (!at) return nullptr;
    i += plain + 1;
  }
  return at;
}
#endif

template <class Out, class In>
Out* WriteContent(Out* at, const In* text, size_t size) noexcept {
  static_assert(sizeof(Out) > 1 && sizeof(Out) >= sizeof(In));
  size_t i = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(Out) == 2) {
    if (size >= 32 && HasAvx2() && !(at = WriteBlocksAvx2(at, text, size, i))) return nullptr;
  }
#endif
#if defined(__SSE2__)
  // The whole block is stored, and the cursor moves past its plain characters only: the room
  // asked for the characters left (six units each) holds the sixteen units.
  while (i + 16 <= size) {
    unsigned specials = StoreBlock(at, text + i);
    if (specials == 0) {
      at += 16;
      i += 16;
      continue;
    }
    auto plain = static_cast<size_t>(__builtin_ctz(specials));
    at = WriteCharacter(at + plain, text[i + plain]);
    if (!at) return nullptr;
    i += plain + 1;
  }
  return WriteLast(at, text + i, size - i);
#else
  return WriteRun(at, text + i, size - i);
#endif
}

}  // namespace

uint8_t* WriteJsonUnitsContent(uint8_t* at, const uint8_t* text, size_t size) noexcept {
  char* out = reinterpret_cast<char*>(at);
  return reinterpret_cast<uint8_t*>(WriteJsonStringContent(out, {reinterpret_cast<const char*>(text), size}));
}
uint16_t* WriteJsonUnitsContent(uint16_t* at, const uint8_t* text, size_t size) noexcept { return WriteContent(at, text, size); }
uint16_t* WriteJsonUnitsContent(uint16_t* at, const uint16_t* text, size_t size) noexcept { return WriteContent(at, text, size); }
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint8_t* text, size_t size) noexcept { return WriteContent(at, text, size); }
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint16_t* text, size_t size) noexcept { return WriteContent(at, text, size); }
uint32_t* WriteJsonUnitsContent(uint32_t* at, const uint32_t* text, size_t size) noexcept { return WriteContent(at, text, size); }

}  // namespace rz
