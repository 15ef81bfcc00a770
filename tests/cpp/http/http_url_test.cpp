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

}  // namespace
}  // namespace rz::http
