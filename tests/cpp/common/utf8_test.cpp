// The one UTF-8 reader, in its strict and loose forms, over the shared table of byte sequences.
#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/utf8_cases.h"

namespace rz {
namespace {

// The characters read, in hexadecimal, and "?n" for a bad stretch of n bytes.
std::string Read(std::string_view text, Utf8Forms forms) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char character = DecodeUtf8(text, i, forms);
    char token[16];
    if (character.valid) std::snprintf(token, sizeof token, "%X", character.code);
    else std::snprintf(token, sizeof token, "?%u", character.length);
    if (!out.empty()) out += ' ';
    out += token;
    EXPECT_GE(character.length, 1);
    EXPECT_LE(character.length, text.size() - i);
    if (!character.valid) {
      EXPECT_EQ(character.code, static_cast<uint8_t>(text[i]));  // the byte as Latin-1
    }
    i += character.length;
  }
  return out;
}

TEST(Utf8, StrictAndLooseReading) {
  // Strict: as Python reads UTF-8, a bad stretch being what its "replace" turns into one U+FFFD.
  // Loose differs only where overlong forms and encoded surrogates are read as characters.
  struct Row {
    const char* strict;
    const char* loose;  // null: as strict
  };
  const std::map<std::string_view, Row> expected = {
      {"ascii", {"41 2F 7A 7E", nullptr}},
      {"controls", {"0 1 8 9 A C D 1B 1F 7F", nullptr}},
      {"two bytes", {"80 E9 7FF", nullptr}},
      {"three bytes", {"800 20AC", nullptr}},
      {"non-characters", {"FDD0 FFFE FFFF", nullptr}},
      {"four bytes", {"10000 1F600 10FFFF", nullptr}},
      {"lone surrogates", {"?1 ?1 ?1 78 ?1 ?1 ?1", "D800 78 DFFF"}},
      {"surrogate pair in halves", {"?1 ?1 ?1 ?1 ?1 ?1", "D83D DE00"}},
      {"overlong two bytes", {"?1 ?1 ?1 ?1", "2F 7F"}},
      {"overlong three bytes", {"?1 ?1 ?1 ?1 ?1 ?1", "2F 7FF"}},
      {"overlong four bytes", {"?1 ?1 ?1 ?1 ?1 ?1 ?1 ?1", "2F FFFF"}},
      {"truncated two", {"61 ?1", nullptr}},
      {"truncated three", {"61 ?2", nullptr}},
      {"truncated four", {"61 ?3", nullptr}},
      {"cut short before ascii", {"?2 78 ?1 22 79", nullptr}},
      {"stray continuation", {"?1 78 ?1 ?1 ?1", nullptr}},
      {"above U+10FFFF", {"?1 ?1 ?1 ?1", nullptr}},
      {"lead F5 to F7", {"?1 ?1 ?1 ?1 ?1 ?1 ?1 ?1", nullptr}},
      {"lead F5 with three bytes", {"?1 ?1 ?1", nullptr}},
      {"lead F8 and up", {"?1 ?1 ?1 ?1 ?1 ?1 ?1", nullptr}},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases) {
    SCOPED_TRACE(name);
    const Row& row = expected.at(name);
    EXPECT_EQ(Read(bytes, Utf8Forms::Strict), row.strict);
    EXPECT_EQ(Read(bytes, Utf8Forms::Loose), row.loose ? row.loose : row.strict);
    EXPECT_EQ(IsValidUtf8(bytes), std::string_view(row.strict).find('?') == std::string_view::npos);
  }
  // A sequence cut by the end of the view is never read past it.
  constexpr std::string_view kEuro = "\xE2\x82\xAC";
  EXPECT_FALSE(DecodeUtf8(kEuro.substr(0, 2), 0).valid);
  EXPECT_EQ(DecodeUtf8(kEuro.substr(0, 2), 0).length, 2);
  static_assert(IsValidUtf8("\xC3\xA9") && !IsValidUtf8("\xC3"));
}

TEST(Utf8, HeadWithinBytesNeverCutsACharacter) {
  struct Case {
    std::string_view text;
    size_t maxBytes;
    std::string_view head;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},                    // é would lose its second byte
      {"a\xE2\x82\xAC", 3, "a"},               // € would lose one byte
      {"a\xE2\x82\xAC", 2, "a"},               // or two
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC"},  // a cut just after it keeps it
      {"\xF0\x9F\x98\x80", 3, ""},              // the first character does not fit
      {"\xC3\xA9", 0, ""},
      // Not UTF-8 at the cut (a run of continuation bytes): cut where asked, nothing to keep whole.
      {"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.maxBytes));
    EXPECT_EQ(Utf8Head(c.text, c.maxBytes), c.head);
  }
}

}  // namespace
}  // namespace rz
