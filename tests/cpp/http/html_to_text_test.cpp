// HTML error pages to text: the extractor's table of cases.
#include <gtest/gtest.h>

#include "http/html_to_text.h"

namespace rz::http {
namespace {

// One row of the table: the HTML given to the extractor and the exact text it must return.
struct HtmlCase {
  const char* html;
  const char* text;
};

TEST(HtmlToText, Table) {
  // Input without tags passes unchanged, entities included. Once tags appear, entities decode,
  // script and button text drop out, br and p end lines, and text after the closing html tag is
  // lost.
  const HtmlCase cases[] = {
      {"no tags &amp; kept", "no tags &amp; kept"},
      {"<html><head><script>var x = 1;</script></head><body>Hi<br>there</body></html>", "Hi\nthere"},
      {"<p>Error</p><p>Details</p>", "Error\nDetails\n"},
      {"before<html>in</html>after", "beforein"},
      {"<b>\n \t lead</b>", "lead"},
      {"<b>  kept</b>", "  kept"},
      {"<i>&quot;x&quot;</i>", "x"},
      {"<i>a&nbsp;b</i>", "a b"},
      {"<i>&Auml;&AUML;</i>", "\xC3\x84"},
      {"<i>a &amp b</i>", "a "},
      {"<div>x<button>Click</button>y</div>", "xy\n"},
      {"x<BR class=y>a<Br/>b<br />c", "xa\nb\nc"},
      {"<p>open</p", "open</p"},
      {"a < b", "a < b"},
      {"", ""},
  };
  // The failing row's HTML is printed, so the case can be found.
  for (const HtmlCase& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.html;
}

// Only known entity names decode, and case must match. Numeric references and miscased names
// vanish rather than stay literal.
TEST(DecodeHtmlEntities, KnownNamesOnlyCaseSensitive) {
  // The named letters come out as two-byte UTF-8 sequences.
  EXPECT_EQ(DecodeHtmlEntities("&lt;&gt;&amp;&szlig;&ouml;&Ouml;&uuml;&Uuml;&auml;"),
            "<>&\xC3\x9F\xC3\xB6\xC3\x96\xC3\xBC\xC3\x9C\xC3\xA4");
  EXPECT_EQ(DecodeHtmlEntities("x&#65;y&LT;z"), "xyz");
}

}  // namespace
}  // namespace rz::http
