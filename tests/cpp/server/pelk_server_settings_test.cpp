// The server object's settings: its URL, the ini section with its "global" fallbacks, the JSON
// document form with its certificates, the copy, and the session user.
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/settings/ini_file.h"
#include "common/temp_files.h"
#include "common/values/json_doc.h"
#include "crypto/digest.h"
#include "server/pelk_server.h"
#include "support/file_size_limit.h"

namespace rz::server {
namespace {

TEST(ServerSettings, UrlRootAndPath) {
  struct Case {
    std::string url, stored, root, path;
  };
  const Case cases[] = {
      {"https://srv.example/pelk/", "https://srv.example/pelk", "https://srv.example/", "pelk/"},
      {"https://srv.example:443//", "https://srv.example:443", "https://srv.example/", "/"},
      {"https://srv.example:8443/a/b?x=1", "https://srv.example:8443/a/b?x=1", "https://srv.example:8443/", "a/b?x=1"},
      {"http://srv.example:80", "http://srv.example:80", "http://srv.example/", ""},
      {"http://srv.example:443", "http://srv.example:443", "http://srv.example:443/", ""},
      {"not a url/", "not a url", "", ""},
  };
  for (const Case& test : cases) {
    // A new server per case keeps a previous case's URL or updated flag from leaking into this
    // one.
    PelkServerPtr server = PelkServer::Create();
    server->SetPelkServerURL(test.url);
    EXPECT_EQ(server->GetPelkServerURL(), test.stored) << test.url;
    EXPECT_EQ(server->GetRootURL(), test.root) << test.url;
    EXPECT_EQ(server->GetURLPath(), test.path) << test.url;
    // Setting the URL directly marks the configuration as changed, unlike the ini load checked
    // below.
    EXPECT_TRUE(server->GetIsConfigUpdated());
  }
}

// Gives each test its own temporary ini file name, chosen again before every test, so no test sees
// another's file.
class ServerIni : public ::testing::Test {
 protected:
  void SetUp() override { file_ = GetUniqueTempName(".ini", "rz-server-", true, false); }
  std::string file_;
};

// Traced for "srv": the URL is its own, without the slash; timeout 1234 and verify_cert "0" come
// from [global]; the proxy stays empty because "srv" lacks use_http_proxy_for_server; spn_domain
// is not inherited; enabled defaults to true.
TEST_F(ServerIni, GlobalValuesServeAsDefaultsOfSomeKeysOnly) {
  StringToFile(file_,
               "[global]\npelk_server=https://g.example\nhttp_proxy=http://proxy:3128\ntimeout=1234\n"
               "client_certificate=/g.crt\nverify_cert=0\nspn_domain=G.REALM\n"
               "[srv]\npelk_server=https://s.example/\nhttp_keep_alive_ms=5\n"
               "[proxied]\npelk_server=https://p.example\nuse_http_proxy_for_server=1\nverify_cert=/ca.crt\n"
               "enabled=no\n");
  PelkServerPtr server = PelkServer::Create();
  server->LoadConfigFromIni(file_, "srv", true);
  EXPECT_EQ(server->GetPelkServerURL(), "https://s.example");
  EXPECT_EQ(server->GetHttpProxy(), "");  // the server's section does not ask for the proxy
  EXPECT_EQ(server->GetDefaultTimeOutMS(), 1234);
  EXPECT_EQ(server->GetHttpKeepAliveMS(), 5);
  // The verify_cert value is kept as the raw text "0", not turned into a flag.
  EXPECT_EQ(server->GetServerCABundle(), "0");
  EXPECT_EQ(server->GetSPNDomain(), "");
  EXPECT_TRUE(server->GetEnabled());
  // A fresh load counts as unchanged, so a later save has nothing pending.
  EXPECT_FALSE(server->GetIsConfigUpdated());
  EXPECT_EQ(server->GetConfigSection(), "srv");

  // The same object is reloaded, and this section's proxy flag pulls in the global http_proxy
  // while its own verify_cert and enabled=no win.
  server->LoadConfigFromIni(file_, "proxied", true);
  EXPECT_EQ(server->GetHttpProxy(), "http://proxy:3128");
  EXPECT_EQ(server->GetServerCABundle(), "/ca.crt");
  EXPECT_FALSE(server->GetEnabled());

  // An empty section name falls back to "global", and keys such as spn_domain then come from there
  // directly.
  server->LoadConfigFromIni(file_, "", true);
  EXPECT_EQ(server->GetConfigSection(), "global");
  EXPECT_EQ(server->GetPelkServerURL(), "https://g.example");
  EXPECT_EQ(server->GetSPNDomain(), "G.REALM");
}

// Empty file and section arguments write back to the file and section last loaded, as the reads
// from "srv" below show.
TEST_F(ServerIni, SavingWritesOnlyWhatChanged) {
  StringToFile(file_, "[srv]\npelk_server=https://s.example\nhttp_proxy=http://old:1\nuse_http_proxy_for_server=1\n");
  PelkServerPtr server = PelkServer::Create();
  server->LoadConfigFromIni(file_, "srv", true);
  const std::string before = FileToString(file_);
  server->SaveConfigToIni("", "");
  // A save with nothing changed leaves the file byte for byte as it was.
  EXPECT_EQ(FileToString(file_), before);

  // Clearing the proxy does not erase the stored key; it is written as use_http_proxy_for_server=0
  // instead.
  server->SetHttpProxy("");
  server->SetDefaultTimeOutMS(5000);
  EXPECT_TRUE(server->GetIsConfigUpdated());
  server->SaveConfigToIni("", "");
  // A successful save clears the updated flag.
  EXPECT_FALSE(server->GetIsConfigUpdated());
  KivInifiles ini(file_);
  EXPECT_EQ(ini.ReadString("srv", "http_proxy", ""), "http://old:1");  // left as it was
  EXPECT_EQ(ini.ReadString("srv", "use_http_proxy_for_server", ""), "0");
  EXPECT_EQ(ini.ReadString("srv", "timeout", ""), "5000");
  // verify_cert was never touched, so the save adds no key for it.
  EXPECT_EQ(ini.ReadString("srv", "verify_cert", "absent"), "absent");
}

TEST_F(ServerIni, ASaveThatFailsLeavesTheFileAsItWas) {
  // A save refused at one value, or one whose file cannot grow past a few of them, keeps the
  // former section whole.
  const std::string former = "[srv]\npelk_server=https://old.example\n";
  // Both runs change the same four values and expect the same all-or-nothing result.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a value the file refuses" : "a file that cannot grow");
    StringToFile(file_, former);
    PelkServerPtr server = PelkServer::Create();
    server->LoadConfigFromIni(file_, "srv", true);
    server->SetPelkServerURL("https://new.example");
    server->SetHttpProxy("http://proxy.example:3128");
    server->SetServerCABundle("/etc/new-ca.pem");
    // A realm holding a newline and a section header is the value the save refuses.
    server->SetSPNDomain(refused ? "NEW.REALM\n[global]" : "NEW.REALM");
    if (refused) {
      EXPECT_THROW(server->SaveConfigToIni("", ""), EPelkException);
    } else {
      // Room for only 40 more bytes than the former section, too few for the four new values.
      test::FileSizeLimit limit(former.size() + 40);
      EXPECT_THROW(server->SaveConfigToIni("", ""), EPelkException);
    }
    // In both runs the file keeps the former section exactly.
    EXPECT_EQ(FileToString(file_), former);
  }
}

TEST(ServerSettings, AServerCertificateThatCannotBeWrittenLeavesTheFormerOne) {
  // Builds a document whose certificate map holds one PEM entry and whose verify_cert names that
  // entry; only the certificate body varies.
  auto document = [](const std::string& body) {
    return JsonDoc::Parse(R"({"server_certificates": {"rewritten-ca.crt": "-----BEGIN CERTIFICATE-----\n)" + body +
                          R"(\n-----END CERTIFICATE-----\n"}, "verify_cert": "rewritten-ca.crt"})");
  };
  PelkServerPtr server = PelkServer::Create();
  server->LoadConfigFromJson(document("MIIB"), "", true);
  // The first load writes the certificate to a file, and verify_cert reads back as that file's
  // path.
  const std::string path = server->GetServerCABundle(), former = FileToString(path);
  {
    test::FileSizeLimit limit(former.size() + 100);
    // A 4000-character body cannot fit in 100 extra bytes, so the load throws.
    EXPECT_THROW(server->LoadConfigFromJson(document(std::string(4000, 'A')), "", true), EPelkException);
  }
  // The file written by the first load survives the failed rewrite unchanged.
  EXPECT_EQ(FileToString(path), former);
}

TEST(ServerSettings, JsonDocumentsAndTheirServerCertificates) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The doubled backslashes become JSON "\n" escapes, so the written file matches pem line for
  // line.
  JsonDoc doc = JsonDoc::Parse(R"({"server_certificates": {"corp-ca.crt": ")" + std::string("-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n") +
                               R"("}, "agent": {"pelk": {"pelk_server": "https://j.example/", "verify_cert": "corp-ca.crt",
                                  "timeout": 777, "use_http_proxy_for_server": false, "http_proxy": "http://p:1"}}})");
  PelkServerPtr server = PelkServer::Create();
  // The dotted path selects the nested "agent"/"pelk" object, while server_certificates is still
  // read from the document root.
  server->LoadConfigFromJson(doc, "agent.pelk", true);
  EXPECT_EQ(server->GetPelkServerURL(), "https://j.example");
  EXPECT_EQ(server->GetDefaultTimeOutMS(), 777);
  // use_http_proxy_for_server false leaves the proxy empty even though http_proxy is given.
  EXPECT_EQ(server->GetHttpProxy(), "");
  EXPECT_EQ(server->GetServerCABundle(), MakePath({server->GetTempDir(), "server", "corp-ca.crt"}));
  EXPECT_EQ(FileToString(server->GetServerCABundle()), pem);
  // Unlike the ini load, a JSON load leaves the configuration marked as updated.
  EXPECT_TRUE(server->GetIsConfigUpdated());

  // A name naming another folder stays inside the server's own.
  server->LoadConfigFromJson(JsonDoc::Parse(R"({"verify_cert": "../../x/evil.crt"})"), "", false);
  // Only the last name component is kept, so "../../x/evil.crt" becomes "evil.crt" in the server's
  // folder.
  EXPECT_EQ(server->GetServerCABundle(), MakePath({server->GetTempDir(), "server", "evil.crt"}));

  // String and boolean spellings both come out as the rules "0" and "1".
  for (auto [value, rule] : {std::pair{R"("0")", "0"}, std::pair{"false", "0"}, std::pair{R"("1")", "1"},
                             std::pair{"true", "1"}}) {
    server->LoadConfigFromJson(JsonDoc::Parse(std::string(R"({"verify_cert": )") + value + "}"), "", false);
    EXPECT_EQ(server->GetServerCABundle(), rule) << value;
  }
  // A reset without a rule keeps checking certificates.
  server->LoadConfigFromJson(JsonDoc::Parse(R"({"pelk_server": "https://k.example"})"), "", true);
  // The reset restores the default rule "1" when the document gives none.
  EXPECT_EQ(server->GetServerCABundle(), "1");
}

TEST(ServerSettings, CopiesSessionUserAndClientFiles) {
  std::string certificate = GetUniqueTempName(".crt", "rz-client-", true, false);
  StringToFile(certificate, "x");
  // The second argument is the application name, as the copy checks below.
  PelkServerPtr server = PelkServer::Create({}, "app");
  server->SetPelkServerURL("https://srv.example:8443");
  server->SetClientCertificatePath(certificate);
  // A key path to a missing file reads back as empty, while the existing certificate path is kept.
  server->SetClientPrivateKeyPath("/no/such/key.pem");
  EXPECT_EQ(server->GetClientCertificatePath(), certificate);
  EXPECT_EQ(server->GetClientPrivateKeyPath(), "");  // configured, but missing

  server->SetUser("bob");
  // The password is kept under the user at the host, without the 8443 port.
  server->GetSession()->SetPassword("bob@srv.example", "pw");
  server->SetToken("tok");
  EXPECT_EQ(server->GetToken(), "tok");
  // Setting the same user again keeps the stored password.
  server->SetUser("bob");
  EXPECT_TRUE(server->GetSession()->HasPassword("bob@srv.example"));

  PelkServerPtr copy = PelkServer::Create();
  // The copy shares the very same session object, so both compare equal by pointer.
  copy->Assign(*server);
  EXPECT_EQ(copy->GetPelkServerURL(), server->GetPelkServerURL());
  EXPECT_EQ(copy->GetSession(), server->GetSession());
  EXPECT_EQ(copy->GetClientCertificatePath(), certificate);
  EXPECT_EQ(copy->GetApplicationName(), "app");
  EXPECT_EQ(copy->GetToken(), "tok");

  // Switching user drops bob's password from the shared session and empties the token.
  server->SetUser("alice");
  EXPECT_FALSE(server->GetSession()->HasPassword("bob@srv.example"));
  EXPECT_EQ(server->GetToken(), "");
}

// Every spelling of a server's URL finds what was kept for it: the user's token, password and
// default certificate files. The usual spelling keeps the token key it always had.
TEST(ServerSettings, WhatIsKeptForAServerAnswersEverySpellingOfItsUrl) {
  struct Case {
    const char* kept;
    const char* asked;
    bool found;
  } cases[] = {
      {"https://srv.example", "https://SRV.Example:443/", true},
      {"https://srv.example/pelk", "https://srv.example:0443/pelk/", true},
      {"http://LOCALHOST:8080", "http://localhost:8080", true},
      {"http://[::1]:8080", "http://[0:0::1]:8080/", true},
      {"https://srv.example", "https://srv.example:8443", false},
      {"https://srv.example", "http://srv.example", false},
      {"https://srv.example/a", "https://srv.example/b", false},  // the token and files only
  };
  // Both servers share one session and application name; only "kept" stores a token and password,
  // and "asked" must find them through its own spelling.
  for (const Case& c : cases) {
    http::PelkSessionPtr session = std::make_shared<http::PelkServerSession>();
    PelkServerPtr kept = PelkServer::Create({}, "app"), asked = PelkServer::Create({}, "app");
    kept->SetSession(session);
    asked->SetSession(session);
    kept->SetPelkServerURL(c.kept);
    asked->SetPelkServerURL(c.asked);
    kept->SetUser("bob");
    kept->SetToken("tok");
    kept->KeepSessionPassword(SecretText(std::string_view("pw")));
    // Host case, default or zero-padded port, trailing slash and IPv6 zero forms match; a
    // differing port, scheme or path does not.
    EXPECT_EQ(asked->GetToken(), c.found ? "tok" : "") << c.kept << " " << c.asked;
    EXPECT_EQ(asked->GetTokenKey("bob") == kept->GetTokenKey("bob"), c.found) << c.kept << " " << c.asked;
    // The default client certificate file follows the same matching as the token.
    EXPECT_EQ(asked->GetDefaultClientFiles().certificate == kept->GetDefaultClientFiles().certificate, c.found);
  }
  PelkServerPtr server = PelkServer::Create();
  server->SetPelkServerURL("https://srv.example/");
  // The key is "token_", then the SHA-256 hex of the URL without its trailing slash, then "_" and
  // the user.
  EXPECT_EQ(server->GetTokenKey("bob"), "token_" + crypto::Sha256Hex("https://srv.example") + "_bob");

  // The password: kept for the user at the host, answering its one origin.
  for (auto [keptUrl, askedUrl] : {std::pair{"http://LOCALHOST:8080", "http://localhost:8080/"},
                                   std::pair{"http://[::1]:8080", "http://[0:0::1]:8080"}}) {
    http::PelkSessionPtr session = std::make_shared<http::PelkServerSession>();
    PelkServerPtr kept = PelkServer::Create(), asked = PelkServer::Create();
    kept->SetSession(session);
    asked->SetSession(session);
    kept->SetPelkServerURL(keptUrl);
    asked->SetPelkServerURL(askedUrl);
    kept->SetUser("bob");
    kept->KeepSessionPassword(SecretText(std::string_view("pw")));
    // The password matches across the host's case and IPv6 spellings, and across a trailing slash.
    EXPECT_EQ(asked->GetSessionPassword().str(), "pw") << keptUrl << " " << askedUrl;
  }
}

}  // namespace
}  // namespace rz::server
