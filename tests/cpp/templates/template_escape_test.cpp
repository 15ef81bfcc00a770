// The ASCII form of the TOJSON2 helper's JSON text.
#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "common/utf8_cases.h"
#include "templates/template_text.h"

namespace rz::templates {
namespace {

// Every character outside ASCII as \u escapes of its UTF-16 code units; encoded surrogates and
// overlong forms read as the code they spell; U+FFFD for bytes that form no character.
TEST(TemplateText, EscapeNonAsciiOverEveryKindOfUtf8) {
  using namespace std::string_view_literals;
  const std::map<std::string_view, std::string_view> expected = {
      {"ascii", "A/z~"sv},
      {"controls", "\x00\x01\x08\x09\x0A\x0C\x0D\x1B\x1F\x7F"sv},
      {"two bytes", "\\u0080\\u00e9\\u07ff"sv},
      {"three bytes", "\\u0800\\u20ac"sv},
      {"non-characters", "\\ufdd0\\ufffe\\uffff"sv},
      {"four bytes", "\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff"sv},
      {"lone surrogates", "\\ud800x\\udfff"sv},
      {"surrogate pair in halves", "\\ud83d\\ude00"sv},
      {"overlong two bytes", "\\u002f\\u007f"sv},
      {"overlong three bytes", "\\u002f\\u07ff"sv},
      {"overlong four bytes", "\\u002f\\uffff"sv},
      {"truncated two", "a\\ufffd"sv},
      {"truncated three", "a\\ufffd"sv},
      {"truncated four", "a\\ufffd"sv},
      {"cut short before ascii", "\\ufffdx\\ufffd\"y"sv},
      {"stray continuation", "\\ufffdx\\ufffd\\ufffd\\ufffd"sv},
      {"above U+10FFFF", "\\ufffd\\ufffd\\ufffd\\ufffd"sv},
      {"lead F5 to F7", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"sv},
      {"lead F5 with three bytes", "\\ufffd\\ufffd\\ufffd"sv},
      {"lead F8 and up", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"sv},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases) EXPECT_EQ(EscapeNonAscii(bytes), expected.at(name)) << name;
}

}  // namespace
}  // namespace rz::templates
