// Action paths, the JSON request forms, bodies, uploads and the server probes.
#include <gtest/gtest.h>

#include <map>

#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/values/json_writer.h"
#include "common/progress.h"
#include "common/utf8_cases.h"
#include "management_server_fixture.h"

namespace rz::test {
namespace {

TEST(ServerActionUrl, PathActionAndQuery) {
  struct Case {
    std::string serverUrl, action;
    VariantArray args;
    std::string expected;
  };
  const Case cases[] = {
      {"https://s", "api/v3/get_user_acls", {Variant::Text("username"), Variant::Text("bob")},
       "api/v3/get_user_acls?username=bob"},
      {"https://s/pelk/", "api/v3/get_user_acls", {Variant::Text("username"), Variant::Text("bob")},
       "pelk/api/v3/get_user_acls?username=bob"},
      {"https://s", "a", {Variant::Text("q"), Variant::Text("x y&z")}, "a?q=x+y%26z"},
      {"https://s", "a", {Variant::Text("n"), Variant::Int64(3), Variant::Text("b"), Variant::Boolean(true)},
       "a?n=3&b=true"},
      {"https://s", "ping", {Variant::Text("x=1&y=2")}, "ping?x=1&y=2"},
      {"https://s", "ping", {Variant::Text("")}, "ping"},
      {"https://s", "ping", {}, "ping"},
      {"https://s", "ping", {Variant::Text("a"), Variant::Text("b"), Variant::Text("c")}, "ping"},
      {"https://s", "ping", {Variant::Int64(1)}, "ping"},
  };
  for (const Case& test : cases) {
    server::PelkServerPtr server = server::PelkServer::Create();
    server->SetPelkServerURL(test.serverUrl);
    EXPECT_EQ(server->BuildActionURL(test.action, test.args), test.expected) << test.expected;
  }
}

TEST(ServerActionUrl, HostPackagesKeepTheirUuidInOneSegment) {
  EXPECT_EQ(server::PelkServer::HostPackageAction("3f2a-b9"), "pelk-host/3f2a-b9.pelk");
  EXPECT_EQ(server::PelkServer::HostPackageAction("../x?y#z"), "pelk-host/..%2Fx%3Fy%23z.pelk");
  EXPECT_EQ(server::PelkServer::HostPackageAction(".."), "pelk-host/%2E%2E.pelk");
}

TEST(ServerJsonText, PostedObjectsAreWrittenInPrintableAscii) {
  EXPECT_EQ(JsonToAsciiEscaped(R"({"p":"a/b","n":"é€😀","t":"x\ty"})"),
            R"({"p":"a\/b","n":"\u00e9\u20ac\ud83d\ude00","t":"x\ty"})");
}

TEST(ServerEdits, EditedChildrenAreRefused) {
  server::PelkServerPtr server = server::PelkServer::Create();
  SuperObjectPtr clean = SuperObject::Parse(R"([{"a":1},{"_edited":false},{"_edited":""},null])");
  SuperObjectPtr edited = SuperObject::Parse(R"([{"a":1},{"_edited":true}])");
  SuperObjectPtr editedObject = SuperObject::Parse(R"({"x":{"_edited":"yes"}})");
  EXPECT_FALSE(server->SOHasEdits({clean, nullptr}));
  EXPECT_TRUE(server->SOHasEdits({clean, edited}));
  EXPECT_TRUE(server->SOHasEdits({editedObject}));
  EXPECT_TRUE(server->SOApplyUpdates({clean}));
  EXPECT_THROW(server->SOApplyUpdates({clean, edited}), ENotImplemented);
}

class ServerJson : public ManagementServerTest {};

TEST_F(ServerJson, TheThreeFormsAndTheirFailures) {
  server::PelkServerPtr server = NewServer();
  JsonDoc doc;
  http::HttpResponse response;
  EXPECT_TRUE(server->JsonGetDV(doc, "api/v3/status/500", {}, "GET", {}, false, &response));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(doc.Find("msg")->ToText(), "status 500");
  EXPECT_FALSE(server->JsonGetDV(doc, "api/v3/status/404", {}));
  EXPECT_EQ(doc.Find("msg")->ToText(), "status 404");
  EXPECT_FALSE(server->JsonGetDV(doc, "api/v3/status/200", {Variant::Text("html=1")}));

  try {
    server->JsonGet("api/v3/status/500", {});
    FAIL();
  } catch (const http::EHTTPException& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Server Error ", 0), 0u) << error.what();
  }
  EXPECT_THROW(server->JsonDelete("api/v3/status/404", {}), http::EHTTPException);
  EXPECT_EQ(server->JsonGetSO("api/v3/echo", {})->S("result.method"), "GET");
  EXPECT_EQ(server->JsonDeleteSO("api/v3/echo", {})->S("result.method"), "DELETE");

  JsonDoc body = JsonDoc::Parse(R"({"name":"a/é"})");
  EXPECT_TRUE(server->JsonPostDV(doc, "api/v3/echo", {}, body));
  EXPECT_EQ(Journal().back().body, R"({"name":"a/é"})");
  SuperObjectPtr reply = server->JsonPostSO("api/v3/echo", {}, SuperObject::Parse(R"({"name":"a/é"})"));
  EXPECT_EQ(reply->S("result.method"), "POST");
  EXPECT_EQ(Journal().back().body, R"({"name":"a\/\u00e9"})");
  EXPECT_FALSE(server->JsonPostDV(doc, "api/v3/status/403", {}, body));

  // Nothing listens: the document form gives false, the text form raises.
  server::PelkServerPtr down = server::PelkServer::Create();
  down->SetPelkServerURL("http://127.0.0.1:9");
  EXPECT_FALSE(down->JsonGetDV(doc, "api/v3/echo", {}));
  EXPECT_THROW(down->JsonGet("api/v3/echo", {}), http::EHTTPException);
}

TEST_F(ServerJson, BodiesGoWithPostAndPutOnly) {
  server::PelkServerPtr server = NewServer();
  std::string file = GetUniqueTempName(".txt", "rz-body-", true, false);
  StringToFile(file, "from the stream");
  http::HttpFileBody stream(file);
  http::HttpResponse response;
  server->HttpSendBody(response, "api/v3/echo", {}, "the data", &stream, "PUT", "text/plain");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Journal().back().body, "the data");
  server->HttpSendBody(response, "api/v3/echo", {}, "the data", &stream, "POST", "text/plain");
  EXPECT_EQ(Journal().back().body, "from the stream");
  EXPECT_EQ(Journal().back().Header("Content-Type"), "text/plain");
  try {
    server->HttpSendBody(response, "api/v3/echo", {}, "x", nullptr, "PATCH", "text/plain");
    FAIL();
  } catch (const EPelkException& error) {
    EXPECT_STREQ(error.what(), "Method PATCH not handled");
  }
}

TEST_F(ServerJson, UploadsNameTheirPartsAfterTheFiles) {
  std::string dir = GetUniqueTempName("", "rz-upload-", true, true);
  StringToFile(dir + "/a.txt", "first");
  StringToFile(dir + "/b.txt", std::string(5000, 'b'));
  server::PelkServerPtr server = NewServer();
  SuperObjectPtr reply = server->UploadFiles("api/v3/echo", {}, {}, {dir + "/a.txt", dir + "/b.txt"});
  ASSERT_TRUE(reply);
  JournalEntry entry = Journal().back();
  EXPECT_EQ(entry.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(entry.body.find(R"(name="a.txt-0"; filename="a.txt")"), std::string::npos);
  EXPECT_NE(entry.body.find(R"(name="b.txt-1"; filename="b.txt")"), std::string::npos);
  EXPECT_NE(entry.body.find(std::string(5000, 'b')), std::string::npos);
}

TEST_F(ServerJson, ProbesAndTheGlobalConfiguration) {
  server::PelkServerPtr server = NewServer();
  EXPECT_TRUE(server->IsServerAvailable());
  EXPECT_TRUE(server->IsServerAvailable());
  EXPECT_EQ(Journal().size(), 1u);  // one ping within five seconds
  EXPECT_EQ(Journal()[0].path, "/ping?with_version=1");
  EXPECT_EQ(server->GetServerUUID(), "00000000-0000-0000-0000-000000005e55");

  SetMode(R"({"global_config": "fail"})");
  EXPECT_EQ(server->GetServerGlobalConfig().Count(), 0u);
  SetMode(R"({"global_config": "bare"})");
  JsonDoc config = server->GetServerGlobalConfig();
  for (const char* flag : {"mivs_enable", "pelkwua_enable", "reporting_enable", "repo_rules_enable", "repo_sync_enable"})
    EXPECT_TRUE(config.Find(flag) && config.Find(flag)->AsBoolean()) << flag;
  SetMode(R"({"global_config": "fail"})");
  EXPECT_EQ(server->GetServerGlobalConfig(), config);  // kept once it was read
  int configRequests = 0;
  for (const JournalEntry& entry : Journal()) configRequests += entry.path == "/api/v3/global_config";
  EXPECT_EQ(configRequests, 2);

  SetMode(R"({"ping_down": true})");
  server::PelkServerPtr other = NewServer();
  EXPECT_FALSE(other->IsServerAvailable());
  EXPECT_EQ(other->Ping(-1, false), nullptr);
}

}  // namespace

// Inside strings: "/" as "\/", every other character outside ASCII as \u escapes; encoded
// surrogates and overlong forms read as the code they spell, other bytes that form no character
// as the character of their value.
TEST(ServerJsonText, PostedStringsOverEveryKindOfUtf8) {
  using namespace std::string_view_literals;
  const std::map<std::string_view, std::string_view> expected = {
      {"ascii", "[\"A\\/z~\"]"sv},
      {"controls", "[\"\x00\x01\x08\x09\x0A\x0C\x0D\x1B\x1F\x7F\"]"sv},
      {"two bytes", "[\"\\u0080\\u00e9\\u07ff\"]"sv},
      {"three bytes", "[\"\\u0800\\u20ac\"]"sv},
      {"non-characters", "[\"\\ufdd0\\ufffe\\uffff\"]"sv},
      {"four bytes", "[\"\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff\"]"sv},
      {"lone surrogates", "[\"\\ud800x\\udfff\"]"sv},
      {"surrogate pair in halves", "[\"\\ud83d\\ude00\"]"sv},
      {"overlong two bytes", "[\"\\u002f\\u007f\"]"sv},
      {"overlong three bytes", "[\"\\u002f\\u07ff\"]"sv},
      {"overlong four bytes", "[\"\\u002f\\uffff\"]"sv},
      {"truncated two", "[\"a\\u00c3\"]"sv},
      {"truncated three", "[\"a\\u00e2\\u0082\"]"sv},
      {"truncated four", "[\"a\\u00f0\\u009f\\u0098\"]"sv},
      {"cut short before ascii", "[\"\\u00e2\\u0082x\\u00c3\"y\"]"sv},
      {"stray continuation", "[\"\\u0080x\\u00bf\\u0080\\u0080\"]"sv},
      // Nothing above U+10FFFF is a character: a pair of UTF-16 units cannot carry it.
      {"above U+10FFFF", "[\"\\u00f4\\u0090\\u0080\\u0080\"]"sv},
      {"lead F5 to F7", "[\"\\u00f5\\u0080\\u0080\\u0080\\u00f7\\u00bf\\u00bf\\u00bf\"]"sv},
      {"lead F5 with three bytes", "[\"\\u00f5\\u0080\\u0080\"]"sv},
      {"lead F8 and up", "[\"\\u00f8\\u0088\\u0080\\u0080\\u0080\\u00fe\\u00ff\"]"sv},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases)
    EXPECT_EQ(JsonToAsciiEscaped("[\"" + std::string(bytes) + "\"]"), expected.at(name)) << name;
}

}  // namespace rz::test
