// Percent-encoding of the texts put into URLs, forms and path segments, as Python's urllib.parse
// quote_plus and quote (safe='') write them.
#include <gtest/gtest.h>

#include <string>

#include "http/http_url.h"
#include "http/url_encoding.h"

namespace rz::http {
namespace {

TEST(UrlEncoding, FormComponentAndPathSegment) {
  struct Case {
    std::string text;
    std::string form;       // quote_plus(text, safe='')
    std::string component;  // quote(text, safe='')
  };
  const Case cases[] = {
      {"Az09-_.~", "Az09-_.~", "Az09-_.~"},
      {"a b+c", "a+b%2Bc", "a%20b%2Bc"},
      {"x=1&y=2/?#%", "x%3D1%26y%3D2%2F%3F%23%25", "x%3D1%26y%3D2%2F%3F%23%25"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UrlEncodeForm(c.text), c.form);
    EXPECT_EQ(UrlEncodeComponent(c.text), c.component);
    EXPECT_EQ(PercentEncodePathSegment(c.text), c.component);
  }
  // A segment of dots alone would move the path: its dots are escaped, other dots are kept.
  EXPECT_EQ(PercentEncodePathSegment("."), "%2E");
  EXPECT_EQ(PercentEncodePathSegment(".."), "%2E%2E");
  EXPECT_EQ(PercentEncodePathSegment("..."), "...");
}

}  // namespace
}  // namespace rz::http
