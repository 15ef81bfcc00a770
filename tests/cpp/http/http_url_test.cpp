// References resolved against a URL, checked against Python's urllib.parse.urljoin, and the
// redaction of secrets in the URLs that messages and logs show.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http_url.h"

namespace rz::http {
namespace {

// urljoin(base, reference) of each pair, one result a line, by Debian's Python.
std::vector<std::string> Urljoin(const std::vector<std::pair<std::string, std::string>>& cases) {
  std::string path = (std::filesystem::temp_directory_path() / ("rz-urljoin-" + std::to_string(getpid()))).string();
  {
    std::ofstream file(path);
    for (const auto& [base, reference] : cases) file << base << '\n' << reference << '\n';
  }
  std::string command = "/usr/bin/python3 -c \"import sys; from urllib.parse import urljoin; "
                        "lines = open(sys.argv[1]).read().split('\\n'); "
                        "[print(urljoin(lines[i], lines[i + 1])) for i in range(0, len(lines) - 1, 2)]\" " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, got);
  std::filesystem::remove(path);
  std::vector<std::string> results;
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
    results.push_back(output.substr(start, end - start));
  return results;
}

TEST(HttpUrl, ReferencesResolveAsUrljoinDoes) {
  const std::string rfc = "http://a/b/c/d;p?q";
  std::vector<std::pair<std::string, std::string>> cases;
  // RFC 3986, 5.4.1 and 5.4.2 ("http:g" aside: urljoin takes the loophole the RFC allows only
  // for backward compatibility, a strict resolver gives "http:g").
  for (const char* reference :
       {"g:h", "g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", "g?y#s", ";x", "g;x", "g;x?y#s", "", ".",
        "./", "..", "../", "../g", "../..", "../../", "../../g", "../../../g", "../../../../g", "/./g", "/../g", "g.",
        ".g", "g..", "..g", "./../g", "./g/.", "g/./h", "g/../h", "g;x=1/./y", "g;x=1/../y", "g?y/./x", "g?y/../x",
        "g#s/./x", "g#s/../x"})
    cases.emplace_back(rfc, reference);
  // What redirects of a server send: a query alone, "://" inside a query, other origins.
  const std::string api = "https://srv.test:8443/api/v3/items?page=1";
  for (const char* reference :
       {"?page=2", "next?url=http://other.test/", "/login?next=https://srv.test/x", "../v2/items", "//other.test/x",
        "https://other.test:9443/b", "HTTP://Other.test/x", "items#frag", "./", "a:b"})
    cases.emplace_back(api, reference);
  cases.emplace_back("http://host", "x");          // no path under the authority: "/" is the folder
  cases.emplace_back("http://host", "?q");
  cases.emplace_back("http://u:p@host/a/b", "c");  // the authority and its user information stay
  std::vector<std::string> expected = Urljoin(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ResolveReference(cases[i].first, cases[i].second), expected[i])
        << cases[i].first << " + " << cases[i].second;
  // Where urljoin departs from RFC 3986: it leaves the dot segments of an absolute reference.
  EXPECT_EQ(ResolveReference(rfc, "http:g"), "http:g");
  EXPECT_EQ(ResolveReference(api, "https://other.test/a/./b/../c"), "https://other.test/a/c");
}

TEST(HttpUrl, RedirectTargetsAreHttpUrls) {
  ParsedUrl base = *ParseHttpUrl("https://srv.test/api/v3/items");
  struct Case {
    const char* location;
    const char* target;  // nullptr: not followed
  } cases[] = {
      {"?page=2", "https://srv.test/api/v3/items?page=2"},
      {"next?to=http://x.test/", "https://srv.test/api/v3/next?to=http://x.test/"},
      {"//other.test:81/a", "https://other.test:81/a"},
      {"http://other.test/a", "http://other.test/a"},
      {"file:///etc/passwd", nullptr},
      {"ftp://other.test/a", nullptr},
      {"http:///nohost", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<ParsedUrl> target = ResolveRedirect(base, c.location);
    ASSERT_EQ(target.has_value(), c.target != nullptr) << c.location;
    if (target) {
      EXPECT_EQ(target->text, c.target);
    }
  }
  EXPECT_EQ(ResolveRedirect(base, "?page=2")->PathAndQuery(), "/api/v3/items?page=2");
}

// The forms a browser's URL parser gives (new URL(text).href): each part encodes its own set, and
// what is already encoded, or encoded nowhere ("|", "^", "[", "]"), stays as it is.
TEST(HttpUrl, UrlsGoOnTheWireEncodedAsABrowserSendsThem) {
  for (auto [url, wire] : {
           std::pair{"http://h.test/pkg/My Package.bin", "http://h.test/pkg/My%20Package.bin"},
           {"http://h.test/a\"<>`{}|^[]/x?q=a b\"<>`{}'#f a\"<>`{}",
            "http://h.test/a%22%3C%3E%60%7B%7D|^[]/x?q=a%20b%22%3C%3E`{}%27#f%20a%22%3C%3E%60{}"},
           {"https://h.test:8443/%41%zz \xc3\xa9?\xc3\xa9#\xc3\xa9", "https://h.test:8443/%41%zz%20%C3%A9?%C3%A9#%C3%A9"},
           {"http://h.test?next=http://x.test/a b", "http://h.test?next=http://x.test/a%20b"},
           {"/api/v3/a b?next=http://x.test/c d", "/api/v3/a%20b?next=http://x.test/c%20d"},
       }) {
    EXPECT_EQ(EncodeUrlForWire(url), wire);
    EXPECT_EQ(EncodeUrlForWire(wire), wire);
  }
  ParsedUrl parsed = *ParseHttpUrl("http://h.test/api/v3/a b?q=c d#e f");
  EXPECT_EQ(parsed.PathAndQuery(), "/api/v3/a%20b?q=c%20d");
  EXPECT_EQ(parsed.RequestPath(), "/api/v3/a%20b");
}

TEST(HttpUrl, RedactionMasksUserInformationAndSecretParameters) {
  for (auto [url, shown] : {
           // The cache login's one-time secret, and the usual names of secrets, any case.
           std::pair{"http://127.0.0.1:9/login?user=bob&secret=s3cr3t", "http://127.0.0.1:9/login?user=bob&secret=***"},
           std::pair{"https://h/t?Password=a&access_token=b&client_secret=c&code=d&api-key=e&X-Amz-Signature=f&page=2",
                     "https://h/t?Password=***&access_token=***&client_secret=***&code=***&api-key=***"
                     "&X-Amz-Signature=***&page=2"},
           std::pair{"https://u:pw@h/cb#state=s&id_token=t", "https://h/cb#state=s&id_token=***"},
           std::pair{"https://h/p?to%6Ben=x&keyboard=y&monkey=z", "https://h/p?to%6Ben=***&keyboard=y&monkey=z"},
           std::pair{"login?user=bob&secret=s", "login?user=bob&secret=***"},  // a path with its query
           std::pair{"login?next=http://u@x/&secret=s", "login?next=http://u@x/&secret=***"},
           std::pair{"https://h/a?token=", "https://h/a?token=***"},
       })
    EXPECT_EQ(RedactUrl(url), shown) << url;
}

// What is kept for an origin is keyed by one text, whichever way a URL spells the origin; a host
// is never resolved, so two names of one machine stay two origins.
TEST(HttpUrl, OneOriginHoweverItIsSpelt) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://LOCALHOST:8080/x", "http://localhost:8080/", true},
      {"http://[0:0::1]:8080", "http://[::1]:8080/a", true},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]:443", true},
      {"http://[::ffff:7f00:1]/", "http://[::FFFF:127.0.0.1]:80", true},
      {"https://h", "https://h:443/", true},
      {"https://h:0443", "https://h", true},
      {"http://[fe80::1%25eth0]/", "http://[FE80::1%25ETH0]:80", true},  // a zone: only its letters fold
      {"http://h", "https://h:80", false},
      {"http://h:8080", "http://h:8081", false},
      {"http://localhost", "http://127.0.0.1", false},
      {"http://[::1]", "http://127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ParsedUrl a = *ParseHttpUrl(c.a), b = *ParseHttpUrl(c.b);
    EXPECT_EQ(SameOrigin(a, b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(a.Origin() == b.Origin(), c.same) << a.Origin() << " " << b.Origin();
  }
  EXPECT_EQ(ParseHttpUrl("HTTP://User@LOCALHOST/x")->Origin(), "http://localhost:80");
  EXPECT_EQ(ParseHttpUrl("https://[0:0::1]")->Origin(), "https://[::1]:443");
  EXPECT_EQ(ParseHttpUrl("https://[0:0::1]")->OriginHost(), "[::1]");
  EXPECT_EQ(CanonicalHost("[0:0::1]"), "::1");
  EXPECT_EQ(CanonicalHost("Srv.Example"), "srv.example");
}

// The text that keys what is kept per server: the origin spelt once, the default port left out,
// the rest as written; the usual spelling of a server's URL is its own canonical text.
TEST(HttpUrl, CanonicalTextSpellsTheOriginOnce) {
  for (auto [url, text] : {
           std::pair{"https://srv.example", "https://srv.example"},
           std::pair{"https://srv.example/pelk", "https://srv.example/pelk"},
           std::pair{"https://SRV.Example:443/pelk", "https://srv.example/pelk"},
           std::pair{"http://[0:0::1]:8080/A/b?x=Y", "http://[::1]:8080/A/b?x=Y"},
           std::pair{"http://h:080", "http://h"},
           std::pair{"https://h:8443", "https://h:8443"},
           std::pair{"https://h:80", "https://h:80"},
       })
    EXPECT_EQ(ParseHttpUrl(url)->CanonicalText(), text) << url;
}

}  // namespace
}  // namespace rz::http
