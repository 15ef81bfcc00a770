// Searching text without ASCII case, sixteen candidate positions at a time.
#include "common/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rz {
namespace {

bool SameFromUpper(const char* text, std::string_view upperNeedle) noexcept {
  for (size_t i = 0; i < upperNeedle.size(); ++i)
    if (ToUpperAscii(text[i]) != upperNeedle[i]) return false;
  return true;
}

size_t FindFrom(std::string_view text, std::string_view upperNeedle, size_t from) noexcept {
  for (size_t i = from; i + upperNeedle.size() <= text.size(); ++i)
    if (SameFromUpper(text.data() + i, upperNeedle)) return i;
  return std::string_view::npos;
}

}  // namespace

size_t FindCaselessAscii(std::string_view text, std::string_view upperNeedle) noexcept {
  size_t n = upperNeedle.size();
  if (n == 0) return 0;
  if (n > text.size()) return std::string_view::npos;
  size_t i = 0;
#if defined(__SSE2__)
  // The first and the last byte of the needle filter the candidates; setting bit 5 folds the
  // two cases of a letter together, and only of a letter, so other bytes compare exactly.
  auto folding = [](char c) { return static_cast<char>(IsAsciiUpper(c) ? 0x20 : 0); };
  const __m128i firstFold = _mm_set1_epi8(folding(upperNeedle.front()));
  const __m128i lastFold = _mm_set1_epi8(folding(upperNeedle.back()));
  const __m128i first = _mm_set1_epi8(static_cast<char>(upperNeedle.front() | folding(upperNeedle.front())));
  const __m128i last = _mm_set1_epi8(static_cast<char>(upperNeedle.back() | folding(upperNeedle.back())));
  for (; i + n - 1 + 16 <= text.size(); i += 16) {
    __m128i atFirst = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), firstFold);
    __m128i atLast =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + n - 1)), lastFold);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last))));
    while (mask != 0) {
      size_t candidate = i + static_cast<size_t>(__builtin_ctz(mask));
      if (SameFromUpper(text.data() + candidate, upperNeedle)) return candidate;
      mask &= mask - 1;
    }
  }
#endif
  return FindFrom(text, upperNeedle, i);
}

}  // namespace rz
