// Names, headers, masks and numbers answer the same under the C locale and under tr_TR.UTF-8,
// where "I" and "i" are not two cases of one letter and "," is the decimal point.
#include <ctype.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <string>
#include <vector>

#include "common/text/c_locale.h"
#include "common/text/text_numbers.h"
#include "common/text/text_shape.h"
#include "common/values/super_object.h"
#include "http/cookie_manager.h"
#include "http/http_requests.h"
#include "http/http_response.h"
#include "http/http_url.h"
#include "http/local_files.h"

namespace rz::http {
namespace {

class UnderLocale : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // scripts/install-deps.sh generates tr_TR.UTF-8; a machine without it would test nothing.
    ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr) << GetParam() << " is missing: run scripts/install-deps.sh";
  }
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST(TurkishLocale, IsTheOneThatBites) {
  // What the C library does there: the cases below are only worth something where it differs.
  ASSERT_NE(setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "run scripts/install-deps.sh";
  // tolower, not strcasecmp: the address sanitizer replaces strcasecmp with an ASCII one of its own.
  EXPECT_NE(tolower('I'), 'i');
  EXPECT_STREQ(localeconv()->decimal_point, ",");
  setlocale(LC_ALL, "C");
}

TEST_P(UnderLocale, HeaderNamesAndHostsCompareInAscii) {
  std::vector<std::string> headers = {"AUTHORIZATION: Bearer secret", "X-Kept: 1", "authorization: Basic eA=="};
  RemoveHeaderLines(headers, "Authorization");
  EXPECT_EQ(headers, std::vector<std::string>{"X-Kept: 1"});

  HttpResponse response;
  response.headers = "HTTP/1.1 302 Found\r\nLOCATION: /next\r\n\r\n";
  EXPECT_EQ(response.HeaderValue("Location"), "/next");

  std::optional<ParsedUrl> upper = ParseHttpUrl("https://WIKI.example:8443/a");
  std::optional<ParsedUrl> lower = ParseHttpUrl("https://wiki.example:8443/b");
  ASSERT_TRUE(upper && lower);
  EXPECT_TRUE(SameOrigin(*upper, *lower));

  EXPECT_EQ(http::LocalFileOfUrl("file://LOCALHOST/tmp/WIN.dat"), "/tmp/WIN.dat");
}

TEST_P(UnderLocale, CookiesOfAnyCaseAreKeptAndSentBack) {
  PelkCookieManager cookies;
  cookies.ApplySetCookies("https://wiki.example/login",
                          "HTTP/1.1 200 OK\r\nSet-Cookie: pelk_session=s1; PATH=/; HTTPONLY\r\n"
                          "set-cookie: other=2; path=/\r\n");
  ASSERT_EQ(cookies.Cookies().size(), 2u);
  EXPECT_EQ(cookies.Cookies()[0].path, "/");
  EXPECT_TRUE(cookies.Cookies()[0].httpOnly);
  EXPECT_EQ(cookies.GetCookieHeader("https://WIKI.example/api"), "Cookie: pelk_session=s1\nCookie: other=2");
}

TEST_P(UnderLocale, MasksMatchBytesAndFoldAsciiOnly) {
  struct Case {
    const char* mask;
    const char* name;
    int flags;
    bool matches;
  };
  const Case cases[] = {
      {"*.INI", "setup.ini", FNM_CASEFOLD, true},
      {"LIB*", "library.so", FNM_CASEFOLD | FNM_NOESCAPE, true},
      {"*.INI", "setup.ini", 0, false},
      {"*", "\xE9t\xE9.txt", 0, true},  // Latin-1, not UTF-8
      {"[a-z]*", "\xC3\xA7" "a", 0, false},  // a range is a range of bytes
      {"\\*", "*", 0, true},
      {"\\*", "\\*", FNM_NOESCAPE, true},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskMatches(c.mask, c.name, c.flags), c.matches) << c.mask << " " << c.name;
}

TEST_P(UnderLocale, NumbersUseThePoint) {
  EXPECT_EQ(FormatFixed(1.25, 1), "1.2");
  EXPECT_EQ(FormatFixed(2048.0 / 1024, 1), "2.0");
  EXPECT_EQ(FormatFixed(0.5, 0), "0");
  EXPECT_EQ(FormatText("% of %", 1.5, 2), "1.500000 of 2");
  EXPECT_EQ(SuperObject::NewString("1.5")->AsDouble(), 1.5);
  EXPECT_EQ(SuperObject::NewString(" -2.5e1x")->AsDouble(), -25.0);
  EXPECT_EQ(SuperObject::NewString("1,5")->AsDouble(), 1.0);
  EXPECT_EQ(LeadingDouble("0x10"), 16.0);
  EXPECT_EQ(LeadingDouble("none"), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Locales, UnderLocale, testing::Values("C", "tr_TR.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "C" ? std::string("C") : std::string("Turkish");
                         });

}  // namespace
}  // namespace rz::http
