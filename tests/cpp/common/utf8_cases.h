// The byte sequences every UTF-8 reader and every \u writer is tried on, one row each; each
// caller's test pairs them with what that caller makes of them.
#pragma once

#include <string_view>

namespace rz::utf8_cases {

struct Utf8Case {
  const char* name;
  std::string_view bytes;
};

using namespace std::string_view_literals;

inline constexpr Utf8Case kCases[] = {
    {"ascii", "A/z~"sv},
    {"controls", "\x00\x01\x08\x09\x0A\x0C\x0D\x1B\x1F\x7F"sv},
    {"two bytes", "\xC2\x80\xC3\xA9\xDF\xBF"sv},
    {"three bytes", "\xE0\xA0\x80\xE2\x82\xAC"sv},
    {"non-characters", "\xEF\xB7\x90\xEF\xBF\xBE\xEF\xBF\xBF"sv},
    {"four bytes", "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"sv},
    {"lone surrogates", "\xED\xA0\x80x\xED\xBF\xBF"sv},
    {"surrogate pair in halves", "\xED\xA0\xBD\xED\xB8\x80"sv},
    {"overlong two bytes", "\xC0\xAF\xC1\xBF"sv},
    {"overlong three bytes", "\xE0\x80\xAF\xE0\x9F\xBF"sv},
    {"overlong four bytes", "\xF0\x80\x80\xAF\xF0\x8F\xBF\xBF"sv},
    {"truncated two", "a\xC3"sv},
    {"truncated three", "a\xE2\x82"sv},
    {"truncated four", "a\xF0\x9F\x98"sv},
    {"cut short before ascii", "\xE2\x82x\xC3\"y"sv},
    {"stray continuation", "\x80x\xBF\x80\x80"sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv},
    {"lead F5 to F7", "\xF5\x80\x80\x80\xF7\xBF\xBF\xBF"sv},
    {"lead F5 with three bytes", "\xF5\x80\x80"sv},
    {"lead F8 and up", "\xF8\x88\x80\x80\x80\xFE\xFF"sv},
};

}  // namespace rz::utf8_cases
