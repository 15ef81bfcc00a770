// The repository's settings: setter rules, the ini section both ways, the settings JSON, the
// protected passwords across processes and accounts, and the session token.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "common/settings/ini_file.h"
#include "common/temp_files.h"
#include "crypto/user_data_protection.h"
#include "http/pelk_session.h"
#include "packages/repo.h"
#include "support/file_size_limit.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// Each test gets its own configuration folder, so the per-user key and cache roots are its own.
class RepoSettings : public ::testing::Test {
 protected:
  // The folder is made writable first, because the read-only load test changes its mode. Pointing
  // XDG_CONFIG_HOME into it (overwrite set) keeps the user config folder inside the test.
  void SetUp() override {
    chmod(dir.Path().c_str(), 0755);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ini = dir / "agent.ini";
  }
  // Without this, later tests would inherit a config folder that no longer exists.
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  // The last argument is false here; the reset test passes true to clear keyed settings before
  // reading.
  PelkRepoPtr LoadSection(const std::string& text, const std::string& section) {
    WriteFile(ini, text);
    auto repo = PelkRepo::Create("", false);
    repo->LoadConfigFromIni(ini, section, false);
    return repo;
  }

  ScratchDir dir;
  std::string ini;
};

TEST_F(RepoSettings, AddressNameAndCacheRoot) {
  // Trailing slashes, doubled ones included, are trimmed.
  auto repo = PelkRepo::Create("https://repo.example/pelk//", false);
  EXPECT_EQ(repo->GetRawRepoURL(), "https://repo.example/pelk");
  EXPECT_FALSE(repo->GetIsSettingsUpdated());
  repo->SetRepoURL("https://repo.example/pelk");
  // Setting the URL marks the settings as updated even when it equals the current value.
  EXPECT_TRUE(repo->GetIsSettingsUpdated());

  auto anonymous = PelkRepo::Create("", false);
  EXPECT_EQ(anonymous->GetName(), "");
  // The settings JSON shows an empty local_root_path, but the getter derives cache/None under the
  // user config folder, which lies under this test's folder.
  EXPECT_EQ(anonymous->GetSettingsAsJson().Find("local_root_path")->TextValue(), "");
  EXPECT_EQ(anonymous->GetLocalRootPath(), GetUserConfigDir() + "cache/None");
  EXPECT_EQ(GetUserConfigDir().rfind(dir / "config/", 0), 0u);
}

// The handler runs on each read. Returning true substitutes both its URL and proxy; returning
// false restores the configured pair.
TEST_F(RepoSettings, OnGetRepoUrlRefreshesAddressAndProxyOnEveryRead) {
  auto repo = PelkRepo::Create("http://a.example", false);
  repo->SetHttpProxy("http://configured:3128");
  bool replace = true;
  repo->SetOnGetRepoURL([&](PelkRepo&, std::string& url, std::string& proxy) {
    url = "http://b.example";
    proxy = "http://other:8080";
    return replace;
  });
  EXPECT_EQ(repo->GetRepoURL(), "http://b.example");
  EXPECT_EQ(repo->GetHttpProxy(), "http://other:8080");
  replace = false;
  EXPECT_EQ(repo->GetRepoURL(), "http://a.example");
  EXPECT_EQ(repo->GetHttpProxy(), "http://configured:3128");
}

TEST_F(RepoSettings, HandlersReadBackAndFollowTheirReplacementRules) {
  auto repo = PelkRepo::Create("http://a.example", false);
  // No handler is installed at first, so each getter yields an empty function.
  EXPECT_FALSE(repo->GetOnGetRepoURL());
  EXPECT_FALSE(repo->GetOnGetSignatureChecker());
  EXPECT_FALSE(repo->GetOnGetSignersCAStore());

  // One piece of code bound to two objects, as one method of two instances.
  std::vector<int> calls;
  auto checkerOf = [&calls](int object) {
    return SignatureCheckerHandler([&calls, object] {
      calls.push_back(object);
      return std::shared_ptr<crypto::PelkSignatureChecker>();
    });
  };
  auto storeOf = [&calls](int object, crypto::X509StorePtr store) {
    return SignersStoreHandler([&calls, object, store] {
      calls.push_back(object);
      return store;
    });
  };
  auto urlOf = [](std::string address) {
    return RepoUrlHandler([address](PelkRepo&, std::string& url, std::string&) {
      url = address;
      return true;
    });
  };
  // Call 1 is recorded because this handler stays installed once checkerOf(2) is ignored.
  repo->SetOnGetSignatureChecker(checkerOf(1));
  repo->SetOnGetSignatureChecker(checkerOf(2));  // the same code: ignored
  repo->GetOnGetSignatureChecker()();
  repo->SetOnGetSignatureChecker([&calls] {  // other code: replaces it
    calls.push_back(3);
    return std::shared_ptr<crypto::PelkSignatureChecker>();
  });
  // GetSignatureChecker invokes the installed handler, recording 3; the second handler never ran.
  repo->GetSignatureChecker();
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  auto first = std::make_shared<crypto::X509Store>(), second = std::make_shared<crypto::X509Store>(), third = std::make_shared<crypto::X509Store>();
  repo->SetOnGetSignersCAStore(storeOf(1, first));
  // GetSignersCAStore returns whatever store the installed handler supplies.
  EXPECT_EQ(repo->GetSignersCAStore(), first);
  repo->SetOnGetSignersCAStore(storeOf(2, second));  // ignored, and the store it gave stays
  EXPECT_EQ(repo->GetSignersCAStore(), first);
  // A handler built from different code replaces the earlier one.
  repo->SetOnGetSignersCAStore([third] { return third; });
  EXPECT_EQ(repo->GetSignersCAStore(), third);

  repo->SetOnGetRepoURL(urlOf("http://b.example"));
  repo->SetOnGetRepoURL(urlOf("http://c.example"));  // always replaced
  EXPECT_EQ(repo->GetRepoURL(), "http://c.example");
  std::string url, proxy;
  // The getter returns the handler last installed.
  EXPECT_TRUE(repo->GetOnGetRepoURL()(*repo, url, proxy));
  EXPECT_EQ(url, "http://c.example");
  // Removing the handler restores the configured URL.
  repo->SetOnGetRepoURL(nullptr);
  EXPECT_EQ(repo->GetRepoURL(), "http://a.example");
}

TEST_F(RepoSettings, TimeoutsAreReadAsSecondsUpToTenAndWrittenBack) {
  struct Case {
    std::string text;
    int32_t expected;
  };
  // Values up to 10 are taken as seconds and larger ones as milliseconds. A section without a
  // timeout falls back to global, and with neither the default is 4000. For example, timeout=5
  // gives 5000 and timeout=20000 stays 20000.
  for (const Case& c : {Case{"[r]\ntimeout=5\n", 5000}, Case{"[global]\ntimeout=3\n[r]\nrepo_url=http://x\n", 3000},
                        Case{"[r]\ntimeout=0\n", 0}, Case{"[global]\ntimeout=3\n[r]\ntimeout=20000\n", 20000},
                        Case{"[r]\nrepo_url=http://x\n", 4000}}) {
    auto repo = LoadSection(c.text, "r");
    EXPECT_EQ(repo->GetDefaultTimeOutMS(), c.expected) << c.text;
    KivInifiles check(ini);
    // Loading writes the millisecond value back into the section, even one taken from global,
    // except for values above 10000 and the default.
    if (c.expected <= 10000 && c.expected != 4000) {
      EXPECT_EQ(check.ReadInteger("r", "timeout", -1), c.expected) << c.text;
    }
    // The write-back on load does not count as a pending change.
    EXPECT_FALSE(repo->GetIsSettingsUpdated());
  }

  // A configuration the agent may not write still loads.
  WriteFile(ini, "[r]\ntimeout=5\n");
  // With a read-only file and folder the write-back fails, yet loading still succeeds. The folder
  // is made writable again so the scratch folder can be removed.
  chmod(ini.c_str(), 0444);
  chmod(dir.Path().c_str(), 0555);
  auto repo = PelkRepo::Create("", false);
  EXPECT_NO_THROW(repo->LoadConfigFromIni(ini, "r", false));
  EXPECT_EQ(repo->GetDefaultTimeOutMS(), 5000);
  chmod(dir.Path().c_str(), 0755);
}

TEST_F(RepoSettings, ProxyUseByOnlyTheSectionsThatAskForIt) {
  struct Case {
    std::string text, section, proxy;
  };
  for (const Case& c : {
           // The global section's proxy applies only when use_http_proxy_for_repo=1; any other
           // section uses its own proxy unless the flag is 0.
           Case{"[global]\nhttp_proxy=http://p:3128\n", "global", ""},
           Case{"[r]\nhttp_proxy=http://p:3128\n", "r", "http://p:3128"},
           Case{"[r]\nhttp_proxy=http://p:3128\nuse_http_proxy_for_repo=0\n", "r", ""},
           Case{"[global]\nhttp_proxy=http://p:3128\nuse_http_proxy_for_repo=1\n", "global", "http://p:3128"},
       })
    EXPECT_EQ(LoadSection(c.text, c.section)->GetHttpProxy(), c.proxy) << c.text;
}

TEST_F(RepoSettings, LoadAndSaveKeepTheSectionsProxy) {
  for (const std::string section : {"global", "r"}) {
    auto repo = LoadSection("[" + section + "]\nhttp_proxy=http://p:3128\nuse_http_proxy_for_repo=" +
                                (section == "r" ? "0" : "") + "\nrepo_url=http://x\n",
                            section);
    // Saving keeps the http_proxy line, but the repository that used no proxy must still load
    // without one from the saved file.
    repo->SaveConfigToIni(ini, section);
    KivInifiles check(ini);
    EXPECT_EQ(check.ReadString(section, "http_proxy", ""), "http://p:3128") << section;
    EXPECT_EQ(LoadSection(ReadFile(ini), section)->GetHttpProxy(), "") << section;
  }
  // A repository that uses no proxy, saved into a section whose proxy it would otherwise take up.
  auto repo = LoadSection("[r]\nrepo_url=http://x\n", "r");
  // The proxy is written behind the loaded repository's back, so the save must write whatever
  // keeps it unused on reload.
  KivInifiles(ini).WriteString("r", "http_proxy", "http://p:3128");
  repo->SaveConfigToIni(ini, "r");
  EXPECT_EQ(LoadSection(ReadFile(ini), "r")->GetHttpProxy(), "");
}

TEST_F(RepoSettings, SaveWritesOnlyChangesAndRoundTrips) {
  auto repo = PelkRepo::Create("https://repo.example/pelk", false);
  repo->SetHttpProxy("http://proxy:3128");
  repo->SetServerCABundle("/etc/ca.pem");
  repo->SetDefaultTimeOutMS(9000);
  repo->SetClientUser("alice");
  repo->SetClientPassword("s3cret pass");
  repo->SetClientToken("token-value");
  repo->SetAlternateImportTemplate(std::string("\x00\xff{{x}}", 7));
  // Saving clears the updated flag. The password must not appear in clear, and the token must not
  // appear at all.
  repo->SaveConfigToIni(ini, "r");
  EXPECT_FALSE(repo->GetIsSettingsUpdated());
  std::string text = ReadFile(ini);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("token-value"), std::string::npos);
  EXPECT_EQ(text.find("client_certificate"), std::string::npos) << "empty values equal to their default are not written";

  auto loaded = PelkRepo::Create("", false);
  loaded->LoadConfigFromIni(ini, "r", false);
  EXPECT_EQ(loaded->GetRawRepoURL(), "https://repo.example/pelk");
  EXPECT_EQ(loaded->GetHttpProxy(), "http://proxy:3128");
  EXPECT_EQ(loaded->GetServerCABundle(), "/etc/ca.pem");
  EXPECT_EQ(loaded->GetDefaultTimeOutMS(), 9000);
  EXPECT_EQ(loaded->GetClientPassword().str(), "s3cret pass");
  // A template with a NUL and a non-UTF-8 byte survives the round trip.
  EXPECT_EQ(loaded->GetAlternateImportTemplate(), std::string("\x00\xff{{x}}", 7));
  // The token is never saved, so a loaded repository has none.
  EXPECT_EQ(loaded->GetClientToken(), "");

  // Saving again changes nothing in the file.
  loaded->SaveConfigToIni(ini, "r");
  // A second save of the same values leaves the file byte-for-byte equal.
  EXPECT_EQ(ReadFile(ini), text);

  // An empty section name is refused.
  EXPECT_THROW(PelkRepo::Create("", false)->SaveConfigToIni(ini, ""), EPelkException);
}

TEST_F(RepoSettings, ASaveThatFailsLeavesTheFileAsItWas) {
  // Each setting changed is a line of the section: a save refused at one of them, or one whose
  // file cannot grow past a few of them, keeps the former section whole.
  const std::string former = "[global]\nhttp_proxy=http://g:1\n\n[r]\nrepo_url=http://old\ntimeout=5000\n";
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a value the file refuses" : "a file that cannot grow");
    WriteFile(ini, former);
    auto repo = PelkRepo::Create("https://new.example/pelk", false);
    repo->SetServerCABundle("/etc/new-ca.pem");
    repo->SetSignersCABundlePath("/etc/new-signers");
    repo->SetDefaultTimeOutMS(9000);
    repo->SetSPNDomain("NEW.REALM");
    // A user value holding a newline and a section header is one the file refuses.
    repo->SetClientUser(refused ? "alice\n[global]" : "alice");
    if (refused) {
      EXPECT_THROW(repo->SaveConfigToIni(ini, "r"), EPelkException);
    } else {
      // The limit caps file growth at 40 bytes past the former content while it is in scope.
      test::FileSizeLimit limit(former.size() + 40);
      EXPECT_THROW(repo->SaveConfigToIni(ini, "r"), EPelkException);
    }
    EXPECT_EQ(ReadFile(ini), former);
  }
}

TEST_F(RepoSettings, ResetKeepsWhatHasNoKeyAndBadTemplatesReadEmpty) {
  auto repo = PelkRepo::Create("http://x", false);
  repo->SetAlternateStatusEndpoint("/status");
  repo->SetAlternateAuthToken("bearer");
  repo->SetAlternateImportTemplate("kept");
  repo->SetClientUser("bob");
  WriteFile(ini, "[r]\nalternate_import_template=abc\n");
  // A reset load clears the client user and the URL, which have ini keys, even though the file
  // lacks them. It keeps the alternate endpoint and token, and the template "abc" reads as empty.
  repo->LoadConfigFromIni(ini, "r", true);
  EXPECT_EQ(repo->GetAlternateStatusEndpoint(), "/status");
  EXPECT_EQ(repo->GetAlternateAuthToken(), "bearer");
  EXPECT_EQ(repo->GetAlternateImportTemplate(), "");
  EXPECT_EQ(repo->GetClientUser(), "");
  EXPECT_EQ(repo->GetRawRepoURL(), "");
}

TEST_F(RepoSettings, SettingsJsonHoldsNoSecret) {
  auto repo = PelkRepo::Create("https://repo.example/pelk", false);
  repo->SetClientPassword("pw-in-clear");
  repo->SetClientToken("tok-in-clear");
  repo->SetProxyPassword("proxy-pw");
  JsonDoc json = repo->GetSettingsAsJson();
  // The JSON has exactly these names in this order, with no password or token member.
  EXPECT_EQ(json.Names(), (std::vector<std::string>{"name", "repo_url", "verify_cert", "client_certificate",
                                                    "client_private_key", "http_proxy", "local_root_path",
                                                    "public_certs_dir"}));
  std::string text = json.ToJson();
  for (const char* secret : {"pw-in-clear", "tok-in-clear", "proxy-pw"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST_F(RepoSettings, SignersFolderIsRefusedWhileAStoreCallbackIsSet) {
  auto repo = PelkRepo::Create("http://x", false);
  repo->SetOnGetSignersCAStore([] { return crypto::X509StorePtr(); });
  // A signers folder and a store callback exclude each other. The refused path is not stored,
  // while an empty path is still accepted.
  EXPECT_THROW(repo->SetSignersCABundlePath("/etc/signers"), EPelkException);
  EXPECT_EQ(repo->GetSignersCABundlePath(), "");
  EXPECT_NO_THROW(repo->SetSignersCABundlePath(""));
}

std::string Sha256HexForTest(const std::string& text) {
  // The reference digest is computed in Python, independently of the code under test.
  return RunPython("import hashlib, sys\nprint(hashlib.sha256(sys.argv[1].encode()).hexdigest(), end='')", Quote(text));
}

std::string RunTool(const std::string& prefix, const std::string& ini) {
  // The tool prints the section's password; stderr is discarded so only stdout is compared.
  std::string command = prefix + " " RZ_REPO_TOOL " password " + Quote(ini) + " r 2>/dev/null";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  pclose(pipe);
  return output;
}

TEST_F(RepoSettings, ProtectedPasswordsBelongToTheirAccount) {
  auto repo = PelkRepo::Create("http://x", false);
  repo->SetClientPassword("only mine");
  repo->SaveConfigToIni(ini, "r");
  chmod(ini.c_str(), 0644);
  struct stat key {};
  // The per-user key file must be readable and writable by its owner alone.
  ASSERT_EQ(stat(crypto::UserDataKeyFileName().c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);

  std::string env = "env XDG_CONFIG_HOME=" + Quote(dir / "config");
  // Another process with the same config folder decrypts the password.
  EXPECT_EQ(RunTool(env, ini), "only mine\n");
  if (geteuid() == 0 && std::system("runuser -u nobody -- true") == 0) {
    // Another account, available only when running as root, gets an empty line instead of the
    // password.
    EXPECT_EQ(RunTool("runuser -u nobody -- " + env, ini), "\n");
  }

  // A damaged value gives an empty password, without an error.
  std::string damaged = KivInifiles(ini).ReadString("r", "client_password", "");
  // Flipping the middle character corrupts the protected value.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  KivInifiles(ini).WriteString("r", "client_password", damaged);
  EXPECT_EQ(RunTool(env, ini), "\n");
  // Text that is not base64 also gives an empty password, not an error.
  KivInifiles(ini).WriteString("r", "client_password", "not base64 !");
  EXPECT_EQ(RunTool(env, ini), "\n");
}

TEST_F(RepoSettings, TokenLivesInTheSessionUnderTheServersKey) {
  auto repo = PelkRepo::Create("https://repo.example:8443/pelk", false);
  repo->SetToken("lost");
  // Without a session, or with a session that has no user, the token is dropped.
  EXPECT_EQ(repo->GetToken(), "");
  auto session = std::make_shared<http::PelkServerSession>();
  repo->SetSession(session);
  repo->SetToken("lost");
  EXPECT_EQ(repo->GetToken(), "");

  session->SetSessionUser("alice");
  repo->SetToken("abc");
  EXPECT_EQ(repo->GetToken(), "abc");
  std::string key = repo->GetTokenKey("alice");
  EXPECT_EQ(key, "token_" + Sha256HexForTest("https://repo.example:8443/") + "_alice");
  // The default port 443 is dropped from the origin.
  EXPECT_EQ(PelkRepo::Create("https://repo.example:443/other", false)->GetTokenKey("u"),
            "token_" + Sha256HexForTest("https://repo.example/") + "_u");
  // Every spelling of the origin keys one token.
  for (const char* url : {"https://REPO.Example:0443/x", "https://repo.example:0/"})
    EXPECT_EQ(PelkRepo::Create(url, false)->GetTokenKey("u"), "token_" + Sha256HexForTest("https://repo.example/") + "_u")
        << url;
  // An IPv6 host is written in its compressed form.
  EXPECT_EQ(PelkRepo::Create("http://[0:0::1]:8080/pelk", false)->GetTokenKey("u"),
            "token_" + Sha256HexForTest("http://[::1]:8080/") + "_u");
  repo->SetToken("");
  // Setting an empty token removes the key from the session.
  EXPECT_FALSE(session->HasPassword(key));
  // A URL that does not parse gives an empty key.
  EXPECT_EQ(PelkRepo::Create("not a url", false)->GetTokenKey("u"), "");
}

}  // namespace
}  // namespace rz::packages
