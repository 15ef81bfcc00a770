// Unsigned integers stored in byte buffers: little-endian (Windows structures, zip, NDR, SMBIOS) and
// big-endian (network order: BER, Kerberos, SASL frames, SIDs' authorities).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace rz {

// The unsigned integer T stored little-endian at `at` in `bytes`; nothing when fewer than
// sizeof(T) bytes are there.
template <class T>
constexpr std::optional<T> LittleEndianAt(std::string_view bytes, size_t at) {
  static_assert(std::is_unsigned_v<T>);
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | static_cast<uint8_t>(bytes[at + i]));
  return value;
}

// As LittleEndianAt, for formats where bytes past the end of a record read as zero (a short
// buffer gives the bytes it has, the missing high ones zero).
template <class T>
constexpr T LittleEndianZeroFilled(std::string_view bytes, size_t at) {
  static_assert(std::is_unsigned_v<T>);
  if (const auto whole = LittleEndianAt<T>(bytes, at)) return *whole;
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) {
    const bool there = at < bytes.size() && i < bytes.size() - at;
    value = static_cast<T>(value << 8 | (there ? static_cast<uint8_t>(bytes[at + i]) : 0));
  }
  return value;
}

// `bytes` read as one big-endian unsigned number (at most 8 bytes; the empty view reads 0), for
// the fields whose width the data gives: BER lengths, 3-byte sizes, 6-byte authorities.
constexpr uint64_t BigEndianValue(std::string_view bytes) {
  uint64_t value = 0;
  for (const char c : bytes) value = value << 8 | static_cast<uint8_t>(c);
  return value;
}

// The unsigned integer T stored big-endian at `at` in `bytes`; nothing when fewer than sizeof(T)
// bytes are there.
template <class T>
constexpr std::optional<T> BigEndianAt(std::string_view bytes, size_t at) {
  static_assert(std::is_unsigned_v<T>);
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  return static_cast<T>(BigEndianValue(bytes.substr(at, sizeof(T))));
}

}  // namespace rz
