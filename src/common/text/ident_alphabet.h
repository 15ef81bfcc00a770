// The alphabet of the random identifiers the module hands out (random_ident, the OpenID Connect
// state): upper-case ASCII letters, digits and "_", the letters and "_" twice over, so that six
// random bits pick a character.
#pragma once

#include <cstdint>
#include <string_view>

namespace rz {

inline constexpr std::string_view kIdentAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
static_assert(kIdentAlphabet.size() == 64);

// The character the low six bits of `bits` pick.
constexpr char IdentCharacter(uint64_t bits) { return kIdentAlphabet[bits & 63]; }

}  // namespace rz
