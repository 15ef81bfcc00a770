// Agent settings: defaults under a base directory and the ordered read of ini sections.
#include "common/host_identity.h"
#include "common/settings/settings.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include "common/base_dir.h"
#include "common/log/log.h"
#include "common/text/string_array.h"
#include "test_support.h"

namespace rz {
namespace {

using test::ScratchDir;
using test::WriteAll;

// Each test points the base directory at its own scratch folder and resets it afterwards; Ini
// writes <base>/pelk-get.ini and returns its path.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBaseDir(base_.Path().string()); }
  void TearDown() override { SetBaseDir(""); }
  std::string Ini(const std::string& text, bool crlf = false) {
    std::string content;
    // With crlf every newline becomes "\r\n", so one text checks both line endings.
    for (char c : text) content += c == '\n' && crlf ? std::string("\r\n") : std::string(1, c);
    WriteAll(base_ / "pelk-get.ini", content);
    return base_ / "pelk-get.ini";
  }
  ScratchDir base_;
};

// With no ini loaded, folders are derived from the base directory and the remaining fields take
// fixed defaults.
TEST_F(SettingsTest, DefaultsFollowTheBaseDirectory) {
  PelkSettings settings;
  std::string base = base_.Path().string();
  EXPECT_EQ(settings.ConfDir, base + "/conf.d");
  EXPECT_EQ(settings.PublicCertsDir, base + "/ssl");
  EXPECT_EQ(settings.PackagesCacheDir, base + "/private/cache");
  EXPECT_EQ(settings.ServicePort, 8088);
  EXPECT_EQ(settings.Maturities, StringArray{"PROD"});
  EXPECT_EQ(settings.Locales, StringArray{DefaultLanguage()});
  EXPECT_TRUE(settings.UninstallAllowed);
  EXPECT_EQ(settings.ServiceAuthType, "filetoken");
  EXPECT_EQ(settings.PeerCacheSecret.size(), 20u);
  EXPECT_EQ(settings.GetPeerCacheSettings().Options, 1944u);
  EXPECT_EQ(settings.GetPeerCacheSettings().Port, 8099u);
  EXPECT_TRUE(settings.OwnsPeerCacheSettings);
}

// The section header "[GLOBAL]" is found by the name "global" and keys match in any case; the line
// starting with ";" is skipped.
TEST_F(SettingsTest, GlobalSectionInAnyCaseAndLineEnds) {
  for (bool crlf : {false, true}) {
    std::string file = Ini(
        "; agent\n[GLOBAL]\nPELK_SERVER=https://srv.example.org\nPelkService_Port=9000\nMATURITIES=DEV\n"
        "custom_tags=a, b\nlocales=fr,en\nuse_kerberos=yes\nprivate_dir=/data/private\n"
        "peercache_server_enable=0\npeercache_secret=s3cret\npeercache_port=8100\n",
        crlf);
    PelkSettings settings;
    settings.LoadFromIni(file, "global");
    EXPECT_EQ(settings.ServerUrl, "https://srv.example.org");
    // Without repo_url, RepoUrl is the server URL followed by "/pelk".
    EXPECT_EQ(settings.RepoUrl, "https://srv.example.org/pelk");
    EXPECT_EQ(settings.ServicePort, 9000);
    // PROD is appended when the list lacks it.
    EXPECT_EQ(settings.Maturities, (StringArray{"DEV", "PROD"}));
    // Items split on commas are not trimmed, so " b" keeps its space.
    EXPECT_EQ(settings.CustomTags, (StringArray{"a", " b"}));
    EXPECT_EQ(settings.Locales, (StringArray{"fr", "en"}));
    EXPECT_TRUE(settings.UseKerberos);
    EXPECT_EQ(settings.PrivateDir, "/data/private");
    // Setting private_dir leaves the package cache and the peer cache folders under the base
    // directory.
    EXPECT_EQ(settings.PackagesCacheDir, base_ / "private/cache");
    EXPECT_EQ(settings.GetPeerCacheSettings().CachePermPath, base_ / "private/cache/permanent");
    EXPECT_EQ(settings.GetPeerCacheSettings().CacheTempPath, base_ / "private/cache/temp");
    // peercache_server_enable=0 adds the NoServer bit to the default options.
    EXPECT_EQ(settings.GetPeerCacheSettings().Options, 1944u | PeerCacheOptionBit(PeerCacheOption::NoServer));
    EXPECT_EQ(settings.GetPeerCacheSettings().Port, 8100u);
    EXPECT_EQ(settings.PeerCacheSecret.str(), "s3cret");
    EXPECT_EQ(settings.IniSection, "global");
    EXPECT_GT(settings.IniFileDate, 40000);

    simdjson::dom::parser parser;
    simdjson::dom::element json = parser.parse(settings.ToJson());
    EXPECT_EQ(std::string_view(json["RepoUrl"]), "https://srv.example.org/pelk");
    EXPECT_EQ(int64_t(json["PeerCacheSettings"]["Port"]), 8100);
    // ToJson writes "***" in place of the secret.
    EXPECT_EQ(std::string_view(json["PeerCacheSecret"]), "***") << "the secret is never shown";
  }
}

// Each case gives an ini text, the RepoUrl expected and the maturities expected.
TEST_F(SettingsTest, RepoUrlDerivationAndListRules) {
  struct Case {
    const char* ini;
    const char* repo;
    StringArray maturities;
  };
  // A server URL already ending in /pelk leaves RepoUrl empty, repo_url is taken as given, and the
  // PROD check is case-sensitive, so "prod" still gets PROD appended.
  const Case cases[] = {
      {"[global]\npelk_server=https://srv/pelk\n", "", {"PROD"}},
      {"[global]\npelk_server=https://srv\nrepo_url=https://repo/x\n", "https://repo/x", {"PROD"}},
      {"[global]\nmaturities=PROD,DEV\n", "", {"PROD", "DEV"}},
      {"[global]\nmaturities=prod\n", "", {"prod", "PROD"}},
      {"[global]\nmaturities=\n", "", {"", "PROD"}},
  };
  for (const Case& c : cases) {
    PelkSettings settings;
    settings.LoadFromIni(Ini(c.ini), "global");
    EXPECT_EQ(settings.RepoUrl, c.repo) << c.ini;
    EXPECT_EQ(settings.Maturities, c.maturities) << c.ini;
  }
  PelkSettings settings;
  // An empty custom_tags gives one empty item, while an empty default_maturity falls back to PROD.
  settings.LoadFromIni(Ini("[global]\ncustom_tags=\ndefault_maturity=\n"), "global");
  EXPECT_EQ(settings.CustomTags, StringArray{""});
  EXPECT_EQ(settings.DefaultMaturity, "PROD");
}

// Loading repo2 still takes pelkservice_timeout from the global section, but http_proxy,
// use_http_proxy_for_repo, default_package_prefix and editor_for_packages set only there stay
// empty.
TEST_F(SettingsTest, OtherSectionReadsOverGlobal) {
  std::string file = Ini(
      "[global]\nhttp_proxy=http://proxy:3128\nuse_http_proxy_for_repo=1\ndefault_package_prefix=acme\n"
      "pelkservice_timeout=33\neditor_for_packages=vi\n[repo2]\nrepo_url=https://r2\n");
  PelkSettings settings;
  settings.LoadFromIni(file, "repo2");
  EXPECT_EQ(settings.ServiceTimeout, 33);
  EXPECT_EQ(settings.RepoUrl, "https://r2");
  EXPECT_EQ(settings.HttpProxy, "");
  EXPECT_FALSE(settings.UseHttpProxyForRepo);
  EXPECT_EQ(settings.DefaultPackagePrefix, "");
  EXPECT_EQ(settings.EditorForPackages, "");
  EXPECT_EQ(settings.IniSection, "repo2");
}

// The peercache_settings JSON loads over the defaults: a given Options list replaces the default
// bits, and absent fields such as BroadcastTimeoutMS keep their defaults.
TEST_F(SettingsTest, PeerCacheJsonLoadsOverDefaultsOrIsIgnored) {
  PelkSettings settings;
  settings.LoadFromIni(Ini("[global]\npeercache_settings={\"LimitClientCount\":7,\"Options\":[\"pcoNoServer\"]}\n"),
                       "global");
  EXPECT_EQ(settings.GetPeerCacheSettings().LimitClientCount, 7);
  EXPECT_EQ(settings.GetPeerCacheSettings().Options, PeerCacheOptionBit(PeerCacheOption::NoServer));
  EXPECT_EQ(settings.GetPeerCacheSettings().BroadcastTimeoutMS, 200);

  PelkSettings bad;
  // One field of the wrong type discards the whole JSON, so even the valid Port of 1 is dropped
  // and 8099 stays.
  bad.LoadFromIni(Ini("[global]\npeercache_settings={\"LimitClientCount\":\"x\",\"Port\":1}\n"), "global");
  EXPECT_EQ(bad.GetPeerCacheSettings().Port, 8099u);
  EXPECT_EQ(bad.GetPeerCacheSettings().LimitClientCount, PeerCacheSettings().LimitClientCount);
}

// GetGlobalSettings hands out a pointer to the settings of that moment; a later
// ChangeGlobalSettings leaves a held pointer's values as they were.
TEST_F(SettingsTest, AHeldCopyOfTheGlobalSettingsStaysWholeAcrossChanges) {
  std::string ini = Ini("[global]\npelkservice_port=9123\npublic_dir=/srv/public\n");
  ChangeGlobalSettings([&](PelkSettings& settings) { settings.LoadFromIni(ini, "global"); });
  PelkSettingsPtr held = GetGlobalSettings();
  ChangeGlobalSettings([](PelkSettings& settings) { settings.LoadDefaults(); });
  EXPECT_EQ(held->ServicePort, 9123);
  EXPECT_EQ(held->PublicDir, "/srv/public");
  EXPECT_EQ(GetGlobalSettings()->ServicePort, 8088);
  // Fields without a default keep what the last change left.
  EXPECT_EQ(GetGlobalSettings()->IniFileName, ini);
}

// Once computed from the base directory, the default ini name stays put when the agent base
// directory changes, while the global settings follow the new directory.
TEST_F(SettingsTest, DefaultIniFileNameIsKeptAcrossBaseDirectoryChanges) {
  SetDefaultIniFileName("");
  EXPECT_EQ(DefaultIniFileNameValue(), "");
  EXPECT_EQ(GetDefaultIniFileName(), base_ / "pelk-get.ini");
  ScratchDir other;
  SetAgentBaseDir(other.Path().string());
  EXPECT_EQ(GetDefaultIniFileName(), base_ / "pelk-get.ini");
  EXPECT_EQ(GetGlobalSettings()->ConfDir, other / "conf.d");
  // Restores the base directory and clears the stored ini name so later tests compute their own.
  SetAgentBaseDir("");
  SetDefaultIniFileName("");
}

}  // namespace
}  // namespace rz
