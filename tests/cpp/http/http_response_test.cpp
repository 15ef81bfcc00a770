// The response record: statuses that raise, JSON detection, error texts and redaction.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/http_response.h"
#include "http/http_url.h"

namespace rz::http {
namespace {

// 4xx and 5xx raise, and so does 666 despite lying above 599; 200, 399 and 600 do not.
TEST(HttpResponse, RaiseOnErrorByStatus) {
  struct Case {
    int status;
    const char* prefix;  // nullptr: nothing raised
  } cases[] = {{399, nullptr}, {600, nullptr}, {200, nullptr}, {400, "Client "}, {499, "Client "},
               {666, "Client "}, {500, "Server "}, {599, "Server "}};
  for (const Case& c : cases) {
    HttpResponse response;
    response.status = c.status;
    response.url = "http://h/x";
    if (!c.prefix) {
      EXPECT_NO_THROW(response.RaiseOnError()) << c.status;
      continue;
    }
    try {
      response.RaiseOnError();
      ADD_FAILURE() << c.status;
    } catch (const EHTTPException& error) {
      // rfind from position 0 returns 0 only when the message begins with the prefix.
      EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
      // The exception carries the response, so its status can be read back.
      EXPECT_EQ(error.Response().status, c.status);
    }
  }
}

TEST(HttpResponse, ClearedAndClientError) {
  HttpResponse response;
  response.status = 7;
  response.url = "u";
  response.Clear();
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.url, "");
  // A cleared response reports its content size as -1, not 0.
  EXPECT_EQ(GetResponseContentSize(response), -1);
  // A client-side failure becomes a 400 with the failure text in content, so it raises like any
  // other client error.
  response.SetClientError("http://h/", std::runtime_error("timeout"));
  EXPECT_EQ(response.content, "Http client error: timeout");
  EXPECT_EQ(response.status, 400);
  EXPECT_THROW(
      {
        try {
          response.RaiseOnError();
        } catch (const EHTTPException& error) {
          // The message spells out the reason phrase, the status in parentheses, the content and
          // the URL.
          EXPECT_STREQ(error.what(), "Client Error Bad Request (400): Http client error: timeout for url: http://h/");
          throw;
        }
      },
      EHTTPException);
}

TEST(HttpResponse, ErrorTextPhrasesHtmlAndRedaction) {
  HttpResponse response;
  response.status = 418;
  response.content = "<p>short</p>";
  response.url = "https://u:secret@h/x";
  // The markup gives way to "short" and a line break, and the user and password leave the URL;
  // ErrorText starts with "Error", and the raised messages above add "Client " in front.
  EXPECT_EQ(response.ErrorText(), "Error I'm a teapot (418): short\n for url: https://h/x");
  response.status = 299;
  EXPECT_EQ(response.ErrorText().substr(0, 22), "Error Invalid Request ");
  // 666 has its own phrase, matching the Client prefix it raises with.
  EXPECT_EQ(HttpReasonPhrase(666), "Client Side Connection Error");
}

// The peer cache writes the current names on its status lines; client messages keep the older ones.
TEST(HttpResponse, ReasonNamesDifferOnlyWhereRenamed) {
  // 416 is a status where the default and Rfc9110 names differ; the loop below checks that common
  // statuses share one name.
  EXPECT_EQ(HttpReasonPhrase(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(HttpReasonPhrase(416, ReasonNames::Rfc9110), "Range Not Satisfiable");
  for (int status : {400, 403, 404, 405, 503})
    EXPECT_EQ(HttpReasonPhrase(status, ReasonNames::Rfc9110), HttpReasonPhrase(status)) << status;
}

// Only the bare type counts as JSON; with a charset parameter even valid JSON content yields an
// empty value, as broken content does.
TEST(HttpResponse, JsonOnlyForTheExactType) {
  HttpResponse response;
  response.contentType = "application/json";
  EXPECT_TRUE(response.IsJson());
  response.content = R"({"a": [1, 2]})";
  EXPECT_EQ(response.ContentAsJson().ToJson(), R"({"a":[1,2]})");
  response.content = "{broken";
  EXPECT_EQ(response.ContentAsJson().Count(), 0u);
  response.content = R"({"a": 1})";
  response.contentType = "application/json; charset=utf-8";
  EXPECT_FALSE(response.IsJson());
  EXPECT_EQ(response.ContentAsJson().Count(), 0u);
}

TEST(ParseUrl, Parts) {
  // The scheme is lowered, %40 in the password is decoded to @, and the IPv6 host loses its
  // brackets.
  auto url = ParseHttpUrl("HTTPS://user:p%40ss@[::1]:8443/a/b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "user");
  EXPECT_EQ(url->password.str(), "p@ss");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->RequestPath(), "/a/b");
  EXPECT_EQ(url->PathAndQuery(), "/a/b?q=1");
  EXPECT_EQ(url->LastPathSegment(), "b");
  // A URL without a path asks for "/" and an http URL without a port uses 80.
  EXPECT_EQ(ParseHttpUrl("http://h")->RequestPath(), "/");
  EXPECT_EQ(ParseHttpUrl("http://h")->port, "80");
  // A file URL parses with an empty host, while an http URL without a host is refused.
  EXPECT_EQ(ParseHttpUrl("file:///tmp/x")->host, "");
  EXPECT_FALSE(ParseHttpUrl("nourl"));
  EXPECT_FALSE(ParseHttpUrl("http://h:8x/"));
  EXPECT_FALSE(ParseHttpUrl("http:///x"));
  // Only user information before the host is dropped, up to the last @ before it: "u:p@ss@" goes
  // whole, while an @ in a path or query stays, and text that is no URL comes back unchanged.
  for (auto [url, shown] : {std::pair{"http://u:pw@h/p:q@x", "http://h/p:q@x"}, std::pair{"http://h/a:b@c", "http://h/a:b@c"},
                             std::pair{"https://token@h:8443", "https://h:8443"},
                             std::pair{"http://u:p@ss@[::1]:80?q=a@b", "http://[::1]:80?q=a@b"},
                             std::pair{"no url", "no url"}})
    EXPECT_EQ(RedactUrl(url), shown) << url;
}

}  // namespace
}  // namespace rz::http
