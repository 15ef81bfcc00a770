// The cookie list: parsing Set-Cookie lines, matching requests, expiry and the JSON form.
#include <gtest/gtest.h>

#include "common/values/json_doc.h"
#include "http/cookie_manager.h"

namespace rz::http {
namespace {

TEST(ParseSetCookieHeaders, AttributesAndPrefixRule) {
  PelkCookieArray cookies = ParseSetCookieHeaders(
      "https://H.example/x",
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/; Secure; HttpOnly\r\nset-cookie: low=1; Domain=other.example\r\n"
      "Set-Cookie:nospace=1\r\nSet-Cookie: noeq; Max-Age=5; expires=Wed, 21 Oct 2015 07:28:00 GMT\r\n");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name, "sid");
  EXPECT_EQ(cookies[0].value, "abc");
  EXPECT_EQ(cookies[0].domain, "H.example");
  EXPECT_EQ(cookies[0].path, "/");
  EXPECT_TRUE(cookies[0].secure);
  EXPECT_TRUE(cookies[0].httpOnly);
  EXPECT_EQ(cookies[1].name, "low");
  EXPECT_EQ(cookies[1].domain, "H.example");  // a Domain attribute never widens
  EXPECT_TRUE(cookies[1].secure);  // got over https: never to go out in clear
  EXPECT_EQ(cookies[2].name, "noeq");
  EXPECT_EQ(cookies[2].value, "");
  EXPECT_EQ(cookies[2].expires, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_FALSE(ParseSetCookieHeaders("http://h/", "Set-Cookie: a=1")[0].secure);
  EXPECT_TRUE(ParseSetCookieHeaders("not a url", "Set-Cookie: a=1").empty());
}

TEST(PelkCookieManager, ReplacesInPlaceAndKeepsPathsApart) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://h/", "Set-Cookie: a=1; Path=/x\nSet-Cookie: a=1b\nSet-Cookie: b=2");
  manager.ApplySetCookies("http://h/", "Set-Cookie: a=2");
  manager.ApplySetCookies("http://h/", "Set-Cookie: a=X; Path=/X");  // another path, as sending reads it
  ASSERT_EQ(manager.Cookies().size(), 4u);
  EXPECT_EQ(manager.Cookies()[0].path, "/x");
  EXPECT_EQ(manager.Cookies()[1].value, "2");
  EXPECT_EQ(manager.GetCookieHeader("http://h/"), "Cookie: a=2\nCookie: b=2");
  EXPECT_EQ(manager.GetCookieHeader("http://h/X"), "Cookie: a=2\nCookie: b=2\nCookie: a=X");
  // Another port of the host sets its own cookie beside, never over this origin's.
  manager.ApplySetCookies("http://h:8080/", "Set-Cookie: a=3");
  EXPECT_EQ(manager.GetCookieHeader("http://h/"), "Cookie: a=2\nCookie: b=2");
  EXPECT_EQ(manager.GetCookieHeader("http://h:8080/"), "Cookie: a=3");
}

TEST(PelkCookieManager, RequestMatching) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://API.Host/", "Set-Cookie: api=1; Path=/api\nSet-Cookie: root=1; Path=/");
  manager.ApplySetCookies("https://api.host/", "Set-Cookie: sec=1; Secure");
  struct Case {
    const char* url;
    const char* header;
  } cases[] = {
      {"http://api.host/api", "Cookie: api=1\nCookie: root=1"},
      {"http://api.host/api?q=1#f", "Cookie: api=1\nCookie: root=1"},
      {"http://api.host/api/x", "Cookie: root=1"},
      // Only to the origin that set them: a Secure cookie never goes over plain http, a cookie
      // set over http not to https, and no cookie to another port of the host.
      {"https://api.host/", "Cookie: sec=1"},
      {"https://api.host:443/", "Cookie: sec=1"},
      {"http://api.host/", "Cookie: root=1"},
      {"http://api.host:80/api", "Cookie: api=1\nCookie: root=1"},
      {"http://api.host:8080/api", ""},
      {"https://api.host:8443/", ""},
      {"http://other.host/api", ""},
      {"garbage", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(manager.GetCookieHeader(c.url), c.header) << c.url;
}

TEST(PelkCookieManager, ExpiryDropsPastDatesOnly) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://h/", "Set-Cookie: keep=1; Expires=someday soon\nSet-Cookie: live=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT");
  manager.ApplySetCookies("http://h/", "Set-Cookie: live=0; Expires=Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(manager.AsJson().find("\"live\"") != std::string::npos, true);  // AsJson drops nothing
  EXPECT_EQ(manager.GetCookieHeader("http://h/"), "Cookie: keep=1");
}

TEST(PelkCookieManager, JsonAndClearUrlCookies) {
  PelkCookieManager manager;
  EXPECT_EQ(manager.AsJson(), "{}");
  manager.ApplySetCookies("http://h/", "Set-Cookie: a=\"q\"; Path=/; HttpOnly\nSet-Cookie: b=2\nSet-Cookie: c=3; Path=/api");
  EXPECT_EQ(manager.AsJson().substr(0, 91),
            R"({"a":{"Value":"\"q\"","Expires":"","Domain":"h","Path":"/","Secure":false,"HttpOnly":true},)");
  manager.ClearUrlCookies("::bad::");
  EXPECT_EQ(manager.Cookies().size(), 3u);
}

// A logout forgets every cookie of its server's origin, whatever the paths of the cookies and of
// the server's URL, and only those: the origin decides, as it does for sending and replacing.
TEST(PelkCookieManager, ClearUrlCookiesForgetsTheWholeOrigin) {
  for (const char* logout : {"http://H:8080", "http://h:8080/prefix", "http://h:8080/prefix/?x=1", "http://h:08080/api"}) {
    PelkCookieManager manager;
    manager.ApplySetCookies("http://h:8080/prefix/api/v3/login",
                            "Set-Cookie: root=1; Path=/\nSet-Cookie: bare=1\nSet-Cookie: api=1; Path=/api");
    manager.ApplySetCookies("https://h:8080/", "Set-Cookie: tls=1; Path=/");
    manager.ApplySetCookies("http://h:8081/", "Set-Cookie: port=1; Path=/");
    manager.ApplySetCookies("http://other:8080/", "Set-Cookie: host=1; Path=/");
    manager.ClearUrlCookies(logout);
    std::string left;
    for (const PelkCookie& cookie : manager.Cookies()) left += cookie.name + " ";
    EXPECT_EQ(left, "tls port host ") << logout;
  }
}

// Two spellings of one origin are one origin: a cookie set through one is sent, replaced and
// forgotten through the other.
TEST(PelkCookieManager, OneOriginUnderEverySpelling) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://[0:0::1]:8080/", "Set-Cookie: a=1; Path=/");
  manager.ApplySetCookies("https://Srv.Example/", "Set-Cookie: b=1; Path=/");
  EXPECT_EQ(manager.GetCookieHeader("http://[::1]:8080/x"), "Cookie: a=1");
  EXPECT_EQ(manager.GetCookieHeader("https://srv.example:0443/"), "Cookie: b=1");
  manager.ApplySetCookies("http://[::1]:8080/", "Set-Cookie: a=2; Path=/");
  EXPECT_EQ(manager.Cookies().size(), 2u);
  EXPECT_EQ(manager.GetCookieHeader("http://[0::1]:8080/"), "Cookie: a=2");
  manager.ClearUrlCookies("https://SRV.EXAMPLE:443");
  ASSERT_EQ(manager.Cookies().size(), 1u);
  ParsedUrl v6 = *ParseHttpUrl("http://[::0:1]:8080/");
  ASSERT_EQ(manager.OriginCookies(v6).size(), 1u);
  EXPECT_TRUE(manager.OriginCookies(*ParseHttpUrl("http://[::1]:8081/")).empty());
}

// A login hands its caller the cookies of its own origin alone, in the form of the whole list.
TEST(PelkCookieManager, OriginCookiesInTheListsJsonForm) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://h:8080/", "Set-Cookie: sid=c; Path=/; HttpOnly");
  manager.ApplySetCookies("https://h:8443/", "Set-Cookie: sid=a; Path=/; Secure");
  manager.ApplySetCookies("http://h:8080/", "Set-Cookie: other=2");
  EXPECT_EQ(CookiesAsJson(manager.OriginCookies(*ParseHttpUrl("http://h:8080/pelk"))),
            R"({"sid":{"Value":"c","Expires":"","Domain":"h","Path":"/","Secure":false,"HttpOnly":true},)"
            R"("other":{"Value":"2","Expires":"","Domain":"h","Path":"","Secure":false,"HttpOnly":false}})");
  EXPECT_EQ(CookiesAsJson(manager.OriginCookies(*ParseHttpUrl("https://h:8443"))),
            R"({"sid":{"Value":"a","Expires":"","Domain":"h","Path":"/","Secure":true,"HttpOnly":false}})");
  EXPECT_EQ(CookiesAsJson(manager.Cookies()), manager.AsJson());
}

// Whatever bytes a server sets, the JSON form is text, and gives the same bytes back; a text a
// caller writes with characters beyond Latin-1 is sent as it is.
TEST(PelkCookieManager, TheJsonFormCarriesAnyBytes) {
  PelkCookieManager manager;
  const std::string odd = "\xe9t\xe9\xff", utf8 = "\xc3\xa9t\xc3\xa9";
  manager.ApplySetCookies("http://h/", "Set-Cookie: n\xe9=" + odd + "\nSet-Cookie: u=" + utf8);
  JsonDoc doc = JsonDoc::Parse(manager.AsJson());
  ASSERT_EQ(doc.Count(), 2u);
  EXPECT_EQ(doc.Name(0), "n\xc3\xa9");
  EXPECT_EQ(CookieTextFromJson(doc.Name(0)), "n\xe9");
  EXPECT_EQ(CookieTextFromJson(doc.Value(0).Doc().Find("Value")->ToText()), odd);
  EXPECT_EQ(CookieTextFromJson(doc.Value(1).Doc().Find("Value")->ToText()), utf8);
  EXPECT_EQ(CookieTextFromJson("\xe2\x82\xac" "1"), "\xe2\x82\xac" "1");
}

// Where a cookie a caller holds goes, from what it says of itself alone.
TEST(HeldCookieGoesTo, DomainMatchAndSecure) {
  struct Case {
    const char* url;
    const char* domain;
    bool secure;
    bool goes;
  } cases[] = {
      {"https://pelk.localhost/", "pelk.localhost", false, true},
      {"https://pelk.localhost/", ".localhost", false, true},
      {"https://pelk.localhost/", ".localhost.", false, true},
      {"https://pelk.localhost/", ".pelk.localhost", false, true},
      {"https://evil.pelk.localhost/", ".pelk.localhost", false, true},
      // Without a leading dot a Domain names one host: never a host below it.
      {"https://pelk.localhost/", "localhost", false, false},
      {"https://pelk.localhost/", "localhost.", false, false},
      {"https://evil.pelk.localhost/", "pelk.localhost", false, false},
      {"https://PELK.LocalHost./", "Pelk.localhost", false, true},
      {"https://pelk.localhost/", "elk.localhost", false, false},
      {"https://pelk.localhost/", ".elk.localhost", false, false},
      {"https://pelk.localhost/", "other.localhost", false, false},
      {"https://localhost/", "pelk.localhost", false, false},
      {"https://localhost/", ".pelk.localhost", false, false},
      {"https://pelk.localhost/", ".", false, false},
      {"https://pelk.localhost/", "", false, true},  // none named: the call's own server
      {"https://10.0.0.1/", "10.0.0.1", false, true},
      {"https://10.0.0.1/", "0.0.1", false, false},  // an address has no parent domain
      {"https://10.0.0.1/", ".0.0.1", false, false},
      {"https://10.0.0.1/", ".10.0.0.1", false, true},
      {"https://[::1]:8443/", "[0::1]", false, true},
      {"https://h:9443/", "h", true, true},  // the port is no part of a cookie's rule
      {"http://h/", "h", true, false},       // nor does a Secure one ever go in clear
      {"http://h/", "h", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HeldCookieGoesTo(*ParseHttpUrl(c.url), c.domain, c.secure), c.goes) << c.url << " " << c.domain;
}

// The Domain a cookie is handed out with carries where it may go again: a cookie set without a
// Domain attribute, or with one naming another site, goes to its own host alone; one whose
// attribute domain-matches the host that set it, to that domain and the hosts below it.
TEST(ParseSetCookieHeaders, TheDomainTellsAHostOnlyCookieFromADomainCookie) {
  struct Case {
    const char* url;
    const char* line;
    const char* domain;
  } cases[] = {
      {"https://pelk.example.test:8443/", "sid=1", "pelk.example.test"},
      {"https://Pelk.Example.test/", "sid=1; Path=/", "Pelk.Example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=example.test", ".example.test"},
      {"https://pelk.example.test/", "sid=1; Domain= .Example.TEST.", ".example.test"},
      {"https://pelk.example.test/", "sid=1; domain=pelk.example.test", ".pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=other.test", "pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=evil.pelk.example.test", "pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=xample.test", "pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=", "pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=.", "pelk.example.test"},
      {"https://pelk.example.test/", "sid=1; Domain=..example.test", "pelk.example.test"},
      {"https://10.0.0.1/", "sid=1; Domain=10.0.0.1", "10.0.0.1"},
      {"https://10.0.0.1/", "sid=1; Domain=0.0.1", "10.0.0.1"},
  };
  const ParsedUrl below = *ParseHttpUrl("https://evil.pelk.example.test/");
  for (const Case& c : cases) {
    PelkCookieArray cookies = ParseSetCookieHeaders(c.url, std::string("Set-Cookie: ") + c.line);
    ASSERT_EQ(cookies.size(), 1u) << c.line;
    EXPECT_EQ(cookies[0].domain, c.domain) << c.url << " " << c.line;
    // Handed out and given back: always to its own host, below it only as a domain cookie.
    EXPECT_TRUE(HeldCookieGoesTo(*ParseHttpUrl(c.url), cookies[0].domain, true)) << c.line;
    EXPECT_EQ(HeldCookieGoesTo(below, cookies[0].domain, true), c.domain[0] == '.') << c.line;
  }
}

TEST(PelkCookieManager, HeaderInjectionIsNotSent) {
  PelkCookieManager manager;
  manager.ApplySetCookies("http://h/", "Set-Cookie: a=1\rX-Evil: 1");
  EXPECT_EQ(manager.GetCookieHeader("http://h/"), "");
}

}  // namespace
}  // namespace rz::http
