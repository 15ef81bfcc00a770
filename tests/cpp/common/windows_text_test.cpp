// UTF-16LE to UTF-8, GUID and SID texts, secret texts, and the bound of the whole-file read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/text/utf16.h"
#include "common/secret_text.h"
#include "common/utf8_cases.h"
#include "common/windows_ids.h"
#include "test_support.h"

namespace rz {
namespace {

std::string Units(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST(Utf16, PairsCombineAndLoneSurrogatesBecomeReplacement) {
  EXPECT_EQ(Utf16LeToUtf8(Units(u"a\u00e9\u20ac\U0001F600")), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16LeToUtf8(Units(u"x") + Units(std::u16string(1, 0xD800)) + Units(u"y")), "x\xEF\xBF\xBDy");
  EXPECT_EQ(Utf16LeToUtf8(Units(std::u16string(1, 0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16LeToUtf8(Units(std::u16string(1, 0xD83D))), "\xEF\xBF\xBD");  // high half at the end
  EXPECT_EQ(Utf16LeToUtf8(std::string("a\0\0\0b", 5)), std::string("a\0", 2));  // odd last byte ignored
}

TEST(Utf16, KeptLoneSurrogatesConvertBackToTheSameUnits) {
  const std::string units = Units(u"x") + Units(std::u16string(1, 0xD800)) + Units(u"\U0001F600") +
                            Units(std::u16string{0xDC00, 0xDBFF});
  const std::string text = Utf16LeToUtf8(units, LoneSurrogate::Keep);
  EXPECT_EQ(text, "x\xED\xA0\x80\xF0\x9F\x98\x80\xED\xB0\x80\xED\xAF\xBF");
  std::string back;
  AppendUtf16LeFromUtf8(text, back);
  EXPECT_EQ(back, units);
}

TEST(WindowsIds, GuidAndSidTexts) {
  GuidBytes guid = {0x21, 0x76, 0x1C, 0x63, 0x89, 0x52, 0x21, 0x43, 0xBC, 0x9E, 0x80, 0xF8, 0x43, 0xF8, 0x68, 0xC3};
  EXPECT_EQ(GuidToText(guid, GuidStyle::Lower), "631c7621-5289-4321-bc9e-80f843f868c3");
  EXPECT_EQ(GuidToText(guid, GuidStyle::UpperBraced), "{631C7621-5289-4321-BC9E-80F843F868C3}");
  EXPECT_EQ(GuidToText(guid, GuidStyle::LowerBraced, GuidFields::BigEndian), "{21761c63-8952-2143-bc9e-80f843f868c3}");
  EXPECT_EQ(LenientSidToText(std::string("\x01\x02\0\0\0\0\0\x05\x15\0\0\0\xFF\xFF\xFF\xFF", 16)), "S-1-5-21-4294967295");
  EXPECT_EQ(LenientSidToText(std::string("\x01\x00\x01\x02\x03\x04\x05\x06", 8)), "S-1-0x010203040506");
  EXPECT_EQ(LenientSidToText(std::string("\x01\x00\x00\x00\xFF\xFF\xFF\xFF", 8)), "S-1-4294967295");
  EXPECT_EQ(LenientSidToText(std::string("\x01\x00\x00", 3)), "");
  // The exact reading: any revision, lower-case digits, a count its bytes must match.
  EXPECT_EQ(SidToText(std::string("\x02\x00\xAB\xCD\x00\x00\x00\x01", 8)), "S-2-0xabcd00000001");
  EXPECT_EQ(SidToText(std::string("\x01\x02\0\0\0\0\0\x05\x15\0\0\0", 12)), std::nullopt);
  EXPECT_EQ(GuidFromBytes(std::string(15, '\0')), std::nullopt);
}

TEST(SecretText, MovesLeaveNothingBehind) {
  SecretText secret(std::string_view("a secret longer than the inline buffer of a string"));
  SecretText moved(std::move(secret));
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(moved.str(), "a secret longer than the inline buffer of a string");
  SecretText shortSecret(std::string_view("pw"));
  moved = std::move(shortSecret);
  EXPECT_EQ(moved.str(), "pw");
  EXPECT_TRUE(shortSecret.empty());
  moved.mutable_str().append(100, 'x');
  EXPECT_EQ(moved.size(), 102u);
}

TEST(FileToStringBound, ReadsUpToTheBoundAndNoFurther) {
  test::ScratchDir dir;
  test::WriteAll(dir / "ten", "0123456789");
  EXPECT_EQ(FileToString(dir / "ten", 10), "0123456789");
  EXPECT_THROW(
      {
        try {
          FileToString(dir / "ten", 9);
        } catch (const EPelkException& failure) {
          EXPECT_EQ(failure.Message(), "Cannot read file " + (dir / "ten") + ": larger than 9 bytes");
          throw;
        }
      },
      EPelkException);
  // A device has no size to check first: the bound stops the read itself.
  EXPECT_THROW(FileToString("/dev/zero", 100000), EPelkException);
  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(FileToString(dir / "fifo", 100), EPelkException);
  std::string large(200000, 'z');
  test::WriteAll(dir / "large", large);
  EXPECT_EQ(FileToString(dir / "large"), large);
}

}  // namespace

// A byte that forms no character is a unit of its own value; encoded surrogates and overlong
// forms give the code they spell.
TEST(Utf16, UnitsOfEveryKindOfUtf8) {
  using namespace std::string_view_literals;
  const std::map<std::string_view, std::string_view> expected = {
      {"ascii", "A\x00/\x00z\x00~\x00"sv},
      {"controls", "\x00\x00\x01\x00\x08\x00\x09\x00\x0A\x00\x0C\x00\x0D\x00\x1B\x00\x1F\x00\x7F\x00"sv},
      {"two bytes", "\x80\x00\xE9\x00\xFF\x07"sv},
      {"three bytes", "\x00\x08\xAC "sv},
      {"non-characters", "\xD0\xFD\xFE\xFF\xFF\xFF"sv},
      {"four bytes", "\x00\xD8\x00\xDC=\xD8\x00\xDE\xFF\xDB\xFF\xDF"sv},
      {"lone surrogates", "\x00\xD8x\x00\xFF\xDF"sv},
      {"surrogate pair in halves", "=\xD8\x00\xDE"sv},
      {"overlong two bytes", "/\x00\x7F\x00"sv},
      {"overlong three bytes", "/\x00\xFF\x07"sv},
      {"overlong four bytes", "/\x00\xFF\xFF"sv},
      {"truncated two", "a\x00\xC3\x00"sv},
      {"truncated three", "a\x00\xE2\x00\x82\x00"sv},
      {"truncated four", "a\x00\xF0\x00\x9F\x00\x98\x00"sv},
      {"cut short before ascii", "\xE2\x00\x82\x00x\x00\xC3\x00\"\x00y\x00"sv},
      {"stray continuation", "\x80\x00x\x00\xBF\x00\x80\x00\x80\x00"sv},
      // Nothing above U+10FFFF is a character: a pair of units cannot carry it.
      {"above U+10FFFF", "\xF4\x00\x90\x00\x80\x00\x80\x00"sv},
      {"lead F5 to F7", "\xF5\x00\x80\x00\x80\x00\x80\x00\xF7\x00\xBF\x00\xBF\x00\xBF\x00"sv},
      {"lead F5 with three bytes", "\xF5\x00\x80\x00\x80\x00"sv},
      {"lead F8 and up", "\xF8\x00\x88\x00\x80\x00\x80\x00\x80\x00\xFE\x00\xFF\x00"sv},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases) {
    std::string units;
    AppendUtf16LeFromUtf8(bytes, units);
    EXPECT_EQ(units, expected.at(name)) << name;
  }
}

}  // namespace rz
