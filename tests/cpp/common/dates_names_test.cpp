// Date texts, file times and the names made of URLs and texts.
#include <gtest/gtest.h>

#include <cmath>

#include "common/dates/dates.h"
#include "common/text/names.h"
#include "test_support.h"

namespace rz {
namespace {

// The serial is whole days plus the time of day as a fraction: 10:20:30 is 37230 seconds, added as
// 37230/86400 of a day.
TEST(IsoStrToDateTime, ReadsIsoLikeTexts) {
  double expected = 45322.0 + (10 * 3600 + 20 * 60 + 30) / 86400.0;  // 2024-01-31
  // The T or blank separator, the fractional seconds and the trailing Z all give the same value,
  // so the fraction of a second is dropped rather than added.
  for (const char* text : {"2024-01-31T10:20:30", "2024-01-31 10:20:30", "2024-01-31 10:20:30.123456Z"})
    EXPECT_DOUBLE_EQ(IsoStrToDateTime(text, false), expected) << text;
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("2024-01-31", false), 45322.0);
  // An empty text yields the default given as the fourth argument instead of failing.
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("", false, false, 7.5), 7.5);
  // With the second argument true, a text that does not parse yields the default; with it false,
  // an impossible date or hour throws EConvertError.
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("garbage", true, false, 3), 3);
  EXPECT_THROW(IsoStrToDateTime("2024-02-30", false), EConvertError);
  EXPECT_THROW(IsoStrToDateTime("2024-01-31T25:00:00", false), EConvertError);
  // With the third argument true, the result is shifted by ZoneBiasMinutes turned into days
  // (minutes over 1440).
  EXPECT_DOUBLE_EQ(IsoStrToDateTime("2024-01-31", false, true), 45322.0 + ZoneBiasMinutes() / 1440.0);
}

TEST(CompactStrToDateTime, MatchesIsoForm) {
  // The compact YYYYMMDD-HHMMSS form reads to the same value as the ISO form.
  EXPECT_DOUBLE_EQ(CompactStrToDateTime("20240131-102030", false), IsoStrToDateTime("2024-01-31T10:20:30", false));
  EXPECT_DOUBLE_EQ(CompactStrToDateTime("20240131", false), 45322.0);
  EXPECT_THROW(CompactStrToDateTime("20240231", false), EConvertError);
  EXPECT_THROW(CompactStrToDateTime("2024xx31", false), EConvertError);
}

TEST(DateTimeToIsoStr, RangeMicroAndNow) {
  double last = IsoStrToDateTime("9999-12-31T23:59:59", false);
  EXPECT_EQ(DateTimeToIsoStr(last, true), "9999-12-31T23:59:59");
  // One day past the last second of year 9999 gives an empty text, not a five-digit year.
  EXPECT_EQ(DateTimeToIsoStr(last + 1, true), "");
  EXPECT_EQ(DateTimeToIsoStr(IsoStrToDateTime("0001-01-01", false), true), "0001-01-01T00:00:00");
  // The third argument adds six digits of fractional seconds; 45322.5 is noon of 2024-01-31.
  EXPECT_EQ(DateTimeToIsoStr(45322.5, false, true), "2024-01-31T12:00:00.000000");
  EXPECT_EQ(DateTimeToIsoStr(IsoStrToDateTime("1899-12-29T06:00:00", false)), "1899-12-29T06:00:00");
  // Zero asks for the current time: 19 characters with no fraction, within two seconds of NowUtc.
  std::string now = DateTimeToIsoStr(0);
  EXPECT_EQ(now.size(), 19u);
  EXPECT_LT(std::fabs(IsoStrToDateTime(now, false) - NowUtc()), 2.0 / 86400);
}

TEST(FileDateTime, SetThenGetToTheSecond) {
  test::ScratchDir dir;
  test::WriteAll(dir / "f", "x");
  double when = IsoStrToDateTime("2021-06-01T08:09:10", false);
  SetFileDateTime(dir / "f", when);
  EXPECT_DOUBLE_EQ(GetFileDateTime(dir / "f"), when);
  // A missing file reads as time 0 instead of throwing.
  EXPECT_EQ(GetFileDateTime(dir / "missing"), 0);
}

TEST(Names, SanitizedFileAndServerNames) {
  // Separators are dropped and each ".." becomes "_", as the three dot cases show.
  EXPECT_EQ(SanitizeFileName("../etc/passwd"), "_etcpasswd");
  EXPECT_EQ(SanitizeFileName("..."), "_.");
  EXPECT_EQ(SanitizeFileName("...."), "__");
  EXPECT_EQ(SanitizeFileName("  a b\t"), "a b");
  // Reserved punctuation and control bytes are dropped; UTF-8 bytes are kept.
  EXPECT_EQ(SanitizeFileName("a<b>c|d:e*f?g;h`i\"j\x7f\x01k\xC3\xA9"), "abcdefghijk\xC3\xA9");
  // Host, a non-default port and the path are joined with "-" and "_"; the query, the fragment and
  // port 443 under https are left out.
  EXPECT_EQ(UrlToFileName("https://srv:8443/a/b?x=1"), "srv-8443-a_b");
  EXPECT_EQ(UrlToFileName("https://srv:443/a/b#frag"), "srv-a_b");
  EXPECT_EQ(UrlToFileName("http://srv/pelk"), "srv-pelk");
  EXPECT_THROW(UrlToFileName("http://"), EPelkException);
  EXPECT_EQ(UrlToServerName("https://srv.example.org"), "srv.example.org");
  // Slashes after the host become "_" and the query is dropped.
  EXPECT_EQ(UrlToServerName("https://srv/a/b?q"), "srv_a_b");
  EXPECT_EQ(UrlToServerName(""), "");
  // User info and port are stripped; a URL with no host gives an empty text.
  EXPECT_EQ(UrlHost("https://user@srv:1/x"), "srv");
  EXPECT_EQ(UrlHost("https:///x"), "");
}

}  // namespace
}  // namespace rz
