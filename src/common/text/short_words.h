// Reading text a machine word at a time, short texts included, with no loop over single bytes
// and no read past the text's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rz {

inline uint64_t Load64(const char* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline uint32_t Load32(const char* p) noexcept {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// A word that holds every byte of a text shorter than eight bytes, some possibly twice (where two
// loads overlap, or the middle byte of three); the bytes no load covers are `filler`'s. A
// copy of variable length would be a call, and reading it back as a word stalls.
inline uint64_t ShortTextWord(const char* p, size_t size, uint64_t filler) noexcept {
  if (size >= 4) return Load32(p) | static_cast<uint64_t>(Load32(p + size - 4)) << 32;
  if (size == 0) return filler;
  return (filler & ~0xFFFFFFull) | static_cast<unsigned char>(p[0]) |
         static_cast<uint64_t>(static_cast<unsigned char>(p[size / 2])) << 8 |
         static_cast<uint64_t>(static_cast<unsigned char>(p[size - 1])) << 16;
}

// Copies a text of fewer than 16 bytes with word stores that overlap where the size asks: a
// copy of variable length would be a call.
inline char* CopyShortText(char* at, const char* text, size_t size) noexcept {
  if (size >= 8) {
    uint64_t head = Load64(text), tail = Load64(text + size - 8);
    std::memcpy(at, &head, 8);
    std::memcpy(at + size - 8, &tail, 8);
  } else if (size >= 4) {
    uint32_t head = Load32(text), tail = Load32(text + size - 4);
    std::memcpy(at, &head, 4);
    std::memcpy(at + size - 4, &tail, 4);
  } else if (size > 0) {
    at[0] = text[0];
    at[size / 2] = text[size / 2];
    at[size - 1] = text[size - 1];
  }
  return at + size;
}

// Whether two texts of `size` bytes are the same, compared a word at a time: for the short texts
// this serves, a call to memcmp costs more than the comparison.
inline bool SameText(const char* a, const char* b, size_t size) noexcept {
  if (size < 8) return ShortTextWord(a, size, 0) == ShortTextWord(b, size, 0);
  for (size_t i = 0; i + 8 < size; i += 8)
    if (Load64(a + i) != Load64(b + i)) return false;
  return Load64(a + size - 8) == Load64(b + size - 8);
}

}  // namespace rz
