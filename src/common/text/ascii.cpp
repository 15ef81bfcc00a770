// Searching text without ASCII case, sixteen or thirty-two candidate positions at a time.
#include "common/text/ascii.h"

#include "common/cpu_features.h"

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

// Setting bit 5 folds the two cases of a letter together, and only of a letter, so other bytes
// compare exactly.
constexpr char Folding(char upper) { return static_cast<char>(IsAsciiUpper(upper) ? 0x20 : 0); }

// The first candidate of a block that the whole needle confirms: bit k of `mask` marks the position
// `block` + k, whose first and last bytes matched.
inline size_t FirstConfirmed(std::string_view text, std::string_view upperNeedle, size_t block, unsigned mask) noexcept {
  for (; mask != 0; mask &= mask - 1) {
    size_t candidate = block + static_cast<size_t>(__builtin_ctz(mask));
    if (SameFromUpper(text.data() + candidate, upperNeedle)) return candidate;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// The wide form of the block loop below, for processors that have it (checked once at run time).
// Advances `i` past the blocks it searched.
__attribute__((target("avx2"))) size_t FindCaselessAvx2(std::string_view text, std::string_view upperNeedle,
                                                        size_t& i) noexcept {
  size_t n = upperNeedle.size();
  const __m256i firstFold = _mm256_set1_epi8(Folding(upperNeedle.front()));
  const __m256i lastFold = _mm256_set1_epi8(Folding(upperNeedle.back()));
  const __m256i first = _mm256_set1_epi8(static_cast<char>(upperNeedle.front() | Folding(upperNeedle.front())));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(upperNeedle.back() | Folding(upperNeedle.back())));
  for (; i + n - 1 + 32 <= text.size(); i += 32) {
    __m256i atFirst =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i)), firstFold);
    __m256i atLast =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + n - 1)), lastFold);
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(atFirst, first), _mm256_cmpeq_epi8(atLast, last))));
    size_t found = FirstConfirmed(text, upperNeedle, i, mask);
    if (found != std::string_view::npos) return found;
  }
  return std::string_view::npos;
}
#endif

}  // namespace

size_t FindCaselessAscii(std::string_view text, std::string_view upperNeedle) noexcept {
  size_t n = upperNeedle.size();
  if (n == 0) return 0;
  if (n > text.size()) return std::string_view::npos;
  size_t i = 0;
#if defined(__x86_64__)
  if (HasAvx2()) {
    size_t found = FindCaselessAvx2(text, upperNeedle, i);
    if (found != std::string_view::npos) return found;
  }
#endif
#if defined(__SSE2__)
  // The first and the last byte of the needle filter the candidates.
  const __m128i firstFold = _mm_set1_epi8(Folding(upperNeedle.front()));
  const __m128i lastFold = _mm_set1_epi8(Folding(upperNeedle.back()));
  const __m128i first = _mm_set1_epi8(static_cast<char>(upperNeedle.front() | Folding(upperNeedle.front())));
  const __m128i last = _mm_set1_epi8(static_cast<char>(upperNeedle.back() | Folding(upperNeedle.back())));
  for (; i + n - 1 + 16 <= text.size(); i += 16) {
    __m128i atFirst = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), firstFold);
    __m128i atLast =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + n - 1)), lastFold);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(atFirst, first), _mm_cmpeq_epi8(atLast, last))));
    size_t found = FirstConfirmed(text, upperNeedle, i, mask);
    if (found != std::string_view::npos) return found;
  }
#endif
  return FindFrom(text, upperNeedle, i);
}

}  // namespace rz
