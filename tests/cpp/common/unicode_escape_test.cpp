// The one \u escaper over the shared table of byte sequences, with both rules for bad bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/text/utf16.h"
#include "common/utf8_cases.h"

namespace rz {
namespace {

using namespace std::string_view_literals;

// ASCII as it is, every other character escaped.
std::string Escaped(std::string_view text, Utf8Forms forms, BadUtf8 bad, HexCase digits = HexCase::Lower) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) out += text[i++];
    else i += AppendEscapedCharacter(out, text, i, forms, bad, digits);
  }
  return out;
}

TEST(UnicodeEscape, StrictFormsWithEitherRuleForBadBytes) {
  // Made by Python: json.dumps of each character, the text decoded with a handler that gives a
  // bad byte its Latin-1 character, or with "replace".
  struct Row {
    std::string_view latin1, replace;
  };
  const std::map<std::string_view, Row> expected = {
      {"ascii", {"A/z~", "A/z~"}},
      {"controls", {"\x00\x01\x08\x09\x0A\x0C\x0D\x1B\x1F\x7F"sv, "\x00\x01\x08\x09\x0A\x0C\x0D\x1B\x1F\x7F"sv}},
      {"two bytes", {"\\u0080\\u00e9\\u07ff", "\\u0080\\u00e9\\u07ff"}},
      {"three bytes", {"\\u0800\\u20ac", "\\u0800\\u20ac"}},
      {"non-characters", {"\\ufdd0\\ufffe\\uffff", "\\ufdd0\\ufffe\\uffff"}},
      {"four bytes",
       {"\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff", "\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff"}},
      {"lone surrogates",
       {"\\u00ed\\u00a0\\u0080x\\u00ed\\u00bf\\u00bf", "\\ufffd\\ufffd\\ufffdx\\ufffd\\ufffd\\ufffd"}},
      {"surrogate pair in halves",
       {"\\u00ed\\u00a0\\u00bd\\u00ed\\u00b8\\u0080", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"overlong two bytes", {"\\u00c0\\u00af\\u00c1\\u00bf", "\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"overlong three bytes",
       {"\\u00e0\\u0080\\u00af\\u00e0\\u009f\\u00bf", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"overlong four bytes",
       {"\\u00f0\\u0080\\u0080\\u00af\\u00f0\\u008f\\u00bf\\u00bf",
        "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"truncated two", {"a\\u00c3", "a\\ufffd"}},
      {"truncated three", {"a\\u00e2\\u0082", "a\\ufffd"}},
      {"truncated four", {"a\\u00f0\\u009f\\u0098", "a\\ufffd"}},
      {"cut short before ascii", {"\\u00e2\\u0082x\\u00c3\"y", "\\ufffdx\\ufffd\"y"}},
      {"stray continuation", {"\\u0080x\\u00bf\\u0080\\u0080", "\\ufffdx\\ufffd\\ufffd\\ufffd"}},
      {"above U+10FFFF", {"\\u00f4\\u0090\\u0080\\u0080", "\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"lead F5 to F7",
       {"\\u00f5\\u0080\\u0080\\u0080\\u00f7\\u00bf\\u00bf\\u00bf",
        "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"}},
      {"lead F5 with three bytes", {"\\u00f5\\u0080\\u0080", "\\ufffd\\ufffd\\ufffd"}},
      {"lead F8 and up",
       {"\\u00f8\\u0088\\u0080\\u0080\\u0080\\u00fe\\u00ff", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"}},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases) {
    SCOPED_TRACE(name);
    const Row& row = expected.at(name);
    EXPECT_EQ(Escaped(bytes, Utf8Forms::Strict, BadUtf8::Latin1), row.latin1);
    EXPECT_EQ(Escaped(bytes, Utf8Forms::Strict, BadUtf8::Replace), row.replace);
  }
  // The loose forms give encoded surrogates and overlong forms their code; digits in either case.
  EXPECT_EQ(Escaped("\xED\xA0\x80\xC0\xAF\xF0\x9F\x98\x80\xC3", Utf8Forms::Loose, BadUtf8::Replace, HexCase::Upper),
            "\\uD800\\u002F\\uD83D\\uDE00\\uFFFD");
  std::string unit;
  AppendUnicodeEscape(unit, 0x1F, HexCase::Upper);
  AppendUnicodeEscape(unit, 0xE9);
  EXPECT_EQ(unit, "\\u001F\\u00e9");
}

}  // namespace
}  // namespace rz
