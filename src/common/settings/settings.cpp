// Agent settings: the fixed defaults, the ordered read of an ini section, and the global instance.
#include "common/settings/settings.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/base_dir.h"
#include "common/dates/dates.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/host_identity.h"
#include "common/log/log.h"
#include "common/paths.h"
#include "common/settings/ini_file.h"
#include "common/text/names.h"
#include "common/text/string_array.h"

namespace rz {
namespace {

// LoadFromIni reads this section first, under any other section it is asked for.
constexpr const char* kGlobalSection = "global";
constexpr const char* kUpdateCheckUrl = "https://updates.pelk.example/check_update_result_update.json";
constexpr const char* kStorePackagesListUrl = "https://www.pelk.example/store/packages_list";
constexpr const char* kReleaseHistoryUrl = "https://www.pelk.example/pelk/history_release.json";
// The placeholder stays in AgentListUrl as written; nothing in this file fills it in.
constexpr const char* kAgentListUrl = "https://www.pelk.example/pelk/releases/pelk-{{full_version}}/pelk_agent_list.json";
// Shared by every agent so that peers recognise each other; sites set their own "peercache_secret".
constexpr const char* kDefaultPeerCacheSecret = "Pc4tDa5gX9tSm8fUl3Gy";

// One name for the process, read and set under its own lock.
struct DefaultIniName {
  ForkSafeMutex lock{AtFork::Wait};
  std::string name;
};

DefaultIniName& IniName() {
  // Used at load, by initialisers that may run before this file's own.
  static constinit ForkSafeLazy<DefaultIniName> name;
  return name.Get();
}

}  // namespace

// After construction PeerCache is always present and OwnsPeerCacheSettings is true, because
// LoadDefaults calls GetPeerCacheSettings.
PelkSettings::PelkSettings() { LoadDefaults(); }

// Creates the record on first need and sets OwnsPeerCacheSettings only then; a record already
// present is returned as it is.
PeerCacheSettings& PelkSettings::GetPeerCacheSettings() {
  if (!PeerCache) {
    PeerCache.emplace();
    OwnsPeerCacheSettings = true;
  }
  return *PeerCache;
}

// Fields not assigned here, such as RepoUrl, ServerUrl, HttpProxy and the certificate paths, keep
// their values, so a copy that was read from a file keeps them across SetAgentBaseDir.
void PelkSettings::LoadDefaults() {
  std::string base = GetBaseDir();
  ConfDir = MakePath({base, "conf.d"});
  PublicCertsDir = MakePath({base, "ssl"});
  PublicDir = MakePath({base, "public"});
  PrivateDir = MakePath({base, "private"});
  // PackagesCacheDir is built from the PrivateDir set just above, so these steps must stay in this
  // order.
  PackagesCacheDir = MakePath({PrivateDir, "cache"});
  ServicePort = 8088;
  ServiceTimeout = 10;
  ServicePollTimeout = 50;
  ServiceKeepAliveMs = 60000;
  HttpKeepAliveMs = 2000;
  Maturities = {"PROD"};
  Locales = {DefaultLanguage()};
  PackagesWhitelist.clear();
  PackagesBlacklist.clear();
  CustomTags.clear();
  DefaultMaturity = "PROD";
  UninstallAllowed = true;
  DisableTls = false;
  DefaultSourcesRoot = MakePath({HomeDir(), "pelkdev"});
  UpdateCheckUrl = kUpdateCheckUrl;
  StorePackagesListUrl = kStorePackagesListUrl;
  ReleaseHistoryUrl = kReleaseHistoryUrl;
  AgentListUrl = kAgentListUrl;
  IniFileDate = 0;
  ServiceAuthType = "filetoken";
  PeerCacheEnable = false;
  PeerCacheServerEnable = true;
  PeerCacheSecret = kDefaultPeerCacheSecret;
  LogLevelPeerCache.clear();
  // Only these peer-cache fields are reset, and they override the record's own defaults
  // (LimitMBPerSec 30 instead of 10). Others, such as Uuid, LimitClientCount and the cache paths,
  // keep whatever they held.
  PeerCacheSettings& peerCache = GetPeerCacheSettings();
  peerCache.Port = 8099;
  peerCache.InterfaceName.clear();
  peerCache.BroadcastMaxResponses = 100;
  peerCache.BroadcastTimeoutMS = 200;
  peerCache.CacheTempMaxMB = 10000;
  peerCache.CacheTempMaxMin = 11520;
  peerCache.LimitMBPerSec = 30;
  peerCache.Options = kDefaultPeerCacheOptions;
}

// For section "site", the nested call runs LoadDefaults, reads "global" and sets IniSection and
// IniFileDate. This call then sets IniSection to "site" and reads it over the result. The outer
// LoadDefaults is repeated inside before anything is read, and the third argument is never used.
void PelkSettings::LoadFromIni(const std::string& iniFileName, const std::string& section, bool) {
  LoadDefaults();
  // An empty name takes the default ini file name, which is computed and kept on first use.
  IniFileName = iniFileName.empty() ? GetDefaultIniFileName() : iniFileName;
  // Another section reads over the "global" one.
  if (section != kGlobalSection) LoadFromIni(IniFileName, kGlobalSection, true);
  IniSection = section;
  ReadSection(section);
  // Taken after the read, from the file named and not the default.
  IniFileDate = GetFileDateTime(IniFileName);
}

void PelkSettings::ReadSection(const std::string& section) {
  // Opened only to read, so its save-on-write setting never comes into play. A missing file makes
  // every read return its default.
  KivInifiles ini(IniFileName);
  auto present = [&](const char* key) { return ini.ValueExists(section, key); };
  // The field's current value is the default, so a key absent from this section keeps the value
  // from LoadDefaults or from the "global" section.
  auto readInt = [&](const char* key, int32_t& field) { field = ini.ReadInteger(section, key, field); };
  auto readString = [&](const char* key, std::string& field) { field = ini.ReadString(section, key, field); };
  auto readBool = [&](const char* key, bool& field) { field = ini.ReadBool(section, key, field); };
  auto readList = [&](const char* key, std::vector<std::string>& field) {
    // The list is replaced only when the key is present; otherwise the list from the defaults or
    // from "global" stays.
    if (present(key)) field = SplitText(ini.ReadString(section, key, ""), ',');
  };

  readInt("pelkservice_port", ServicePort);
  readInt("pelkservice_timeout", ServiceTimeout);
  readInt("pelkservice_poll_timeout", ServicePollTimeout);
  readInt("pelkservice_keep_alive_ms", ServiceKeepAliveMs);
  readInt("http_keep_alive_ms", HttpKeepAliveMs);
  // Guarded by presence so that a value from "global" survives a section that does not name the
  // key.
  if (present("repo_url")) RepoUrl = ini.ReadString(section, "repo_url", "");
  if (present("pelk_server")) {
    ServerUrl = ini.ReadString(section, "pelk_server", "");
    // RepoUrl is derived only when no repo_url was read in this section or in "global", the server
    // text is not empty and parses, and its address part is not "pelk".
    if (RepoUrl.empty() && !ServerUrl.empty()) {
      UrlParts url = ParseUrl(ServerUrl);
      if (url.valid && url.address != "pelk") RepoUrl = MakeUrlPath({ServerUrl, "pelk"});
    }
  }
  if (present("verify_cert")) VerifyCert = ini.ReadString(section, "verify_cert", "");
  // Unlike readString, these reads default to ""/false, so a section that lacks the key clears a
  // value set by "global".
  HttpProxy = ini.ReadString(section, "http_proxy", "");
  UseHttpProxyForRepo = ini.ReadBool(section, "use_http_proxy_for_repo", false);
  UseHttpProxyForServer = ini.ReadBool(section, "use_http_proxy_for_server", false);
  readBool("use_hostpackages", UseHostPackages);
  readList("locales", Locales);
  readList("maturities", Maturities);
  // "PROD" is always kept among the maturities: "DEV,TEST" becomes DEV, TEST, PROD.
  if (std::find(Maturities.begin(), Maturities.end(), "PROD") == Maturities.end()) Maturities.push_back("PROD");
  readList("packages_blacklist", PackagesBlacklist);
  readList("packages_whitelist", PackagesWhitelist);
  readList("custom_tags", CustomTags);

  // Like HttpProxy, an absent key resets this to "", whatever "global" held; the same holds for
  // the editor and CA paths below.
  DefaultPackagePrefix = ini.ReadString(section, "default_package_prefix", "");
  readString("default_sources_root", DefaultSourcesRoot);
  EditorForPackages = ini.ReadString(section, "editor_for_packages", "");
  readString("personal_certificate_path", PersonalCertificatePath);
  DefaultCaKeyPath = ini.ReadString(section, "default_ca_key_path", "");
  DefaultCaCertPath = ini.ReadString(section, "default_ca_cert_path", "");
  readString("client_certificate", ClientCertificate);
  readString("client_private_key", ClientPrivateKey);
  readString("public_certs_dir", PublicCertsDir);
  readString("public_dir", PublicDir);
  readString("private_dir", PrivateDir);
  readString("packages_cache_dir", PackagesCacheDir);
  readString("default_maturity", DefaultMaturity);
  // A key present but empty would otherwise leave no maturity at all.
  if (DefaultMaturity.empty()) DefaultMaturity = "PROD";

  readBool("uninstall_allowed", UninstallAllowed);
  readBool("disable_tls", DisableTls);
  readBool("use_fqdn_as_uuid", UseFqdnAsUuid);
  readBool("use_kerberos", UseKerberos);
  readString("store_packages_list_url", StorePackagesListUrl);
  // The ini key "dorv_url" fills UpdateCheckUrl. ReleaseHistoryUrl and AgentListUrl are never read
  // from the file and keep their defaults.
  readString("dorv_url", UpdateCheckUrl);
  readString("service_auth_type", ServiceAuthType);
  readBool("peercache_enable", PeerCacheEnable);

  PeerCacheSettings& peerCache = GetPeerCacheSettings();
  // The JSON is read over the record's current values. On a bad format LoadFromJson changes
  // nothing, so only the log line shows the failure.
  if (present("peercache_settings") && !peerCache.LoadFromJson(ini.ReadString(section, "peercache_settings", "{}"))) {
    if (LogFamily::Default().Enabled(LogLevel::Error))
      Log(LogLevel::Error, "Bad format for peercache_settings in inifile, ignoring");
  }
  readBool("peercache_server_enable", PeerCacheServerEnable);
  // Only sets the bit: with the server enabled, a NoServer bit already set through the JSON
  // options stays.
  if (!PeerCacheServerEnable) peerCache.Options |= PeerCacheOptionBit(PeerCacheOption::NoServer);
  readString("peercache_secret", PeerCacheSecret.mutable_str());
  readString("loglevel_peercache", LogLevelPeerCache);
  readString("peercache_interface_name", peerCache.InterfaceName);
  // Passed through int32 because the ini file reads integers as int32, then cast back to the
  // unsigned field.
  peerCache.Port = static_cast<uint32_t>(ini.ReadInteger(section, "peercache_port", static_cast<int32_t>(peerCache.Port)));
  // These keys are read after peercache_settings, so each one overrides the JSON member of the
  // same field.
  readInt("peercache_broadcast_timeout_ms", peerCache.BroadcastTimeoutMS);
  readInt("peercache_cache_temp_max_mb", peerCache.CacheTempMaxMB);
  readInt("peercache_cache_temp_max_min", peerCache.CacheTempMaxMin);
  readInt("peercache_limit_mb_per_sec", peerCache.LimitMBPerSec);
  readInt("peercache_reject_instable_peers_min", peerCache.RejectInstablePeersMin);
  // Always derived from PackagesCacheDir as read above, replacing any cache paths given in
  // peercache_settings.
  peerCache.CachePermPath = MakePath({PackagesCacheDir, "permanent"});
  peerCache.CacheTempPath = MakePath({PackagesCacheDir, "temp"});
}

// Keys follow the member declaration order in the header.
JsonDoc PelkSettings::ToDoc() const {
  JsonDoc doc = JsonDoc::NewObject();
  auto text = [&](const char* name, const std::string& value) { doc.AddMember(name, Variant::Text(value)); };
  auto integer = [&](const char* name, int64_t value) { doc.AddMember(name, Variant::Int64(value)); };
  auto boolean = [&](const char* name, bool value) { doc.AddMember(name, Variant::Boolean(value)); };
  auto list = [&](const char* name, const std::vector<std::string>& values) {
    JsonDoc items = JsonDoc::NewArray();
    for (const std::string& value : values) items.Add(Variant::Text(value));
    doc.AddMember(name, Variant::Document(std::move(items)));
  };
  text("IniFileName", IniFileName);
  // Written as a double so the date value is kept as it is stored.
  doc.AddMember("IniFileDate", Variant::Double(IniFileDate));
  text("IniSection", IniSection);
  boolean("OwnsPeerCacheSettings", OwnsPeerCacheSettings);
  // Null only for a record built without PeerCache; ones made by the constructor always have it.
  doc.AddMember("PeerCacheSettings", PeerCache ? Variant::Document(PeerCache->ToDoc()) : Variant::Null());
  integer("ServicePort", ServicePort);
  integer("ServiceTimeout", ServiceTimeout);
  integer("ServicePollTimeout", ServicePollTimeout);
  integer("ServiceKeepAliveMs", ServiceKeepAliveMs);
  text("RepoUrl", RepoUrl);
  text("ServerUrl", ServerUrl);
  text("VerifyCert", VerifyCert);
  text("HttpProxy", HttpProxy);
  boolean("UseHttpProxyForRepo", UseHttpProxyForRepo);
  boolean("UseHttpProxyForServer", UseHttpProxyForServer);
  list("Locales", Locales);
  list("Maturities", Maturities);
  list("CustomTags", CustomTags);
  list("PackagesWhitelist", PackagesWhitelist);
  list("PackagesBlacklist", PackagesBlacklist);
  boolean("UseHostPackages", UseHostPackages);
  text("DefaultPackagePrefix", DefaultPackagePrefix);
  text("DefaultMaturity", DefaultMaturity);
  text("DefaultSourcesRoot", DefaultSourcesRoot);
  text("PackagesCacheDir", PackagesCacheDir);
  text("ConfDir", ConfDir);
  text("PublicDir", PublicDir);
  text("PrivateDir", PrivateDir);
  text("PublicCertsDir", PublicCertsDir);
  text("PersonalCertificatePath", PersonalCertificatePath);
  text("ClientCertificate", ClientCertificate);
  text("ClientPrivateKey", ClientPrivateKey);
  text("DefaultCaKeyPath", DefaultCaKeyPath);
  text("DefaultCaCertPath", DefaultCaCertPath);
  text("EditorForPackages", EditorForPackages);
  boolean("UninstallAllowed", UninstallAllowed);
  text("UpdateCheckUrl", UpdateCheckUrl);
  text("StorePackagesListUrl", StorePackagesListUrl);
  text("ReleaseHistoryUrl", ReleaseHistoryUrl);
  text("AgentListUrl", AgentListUrl);
  boolean("UseFqdnAsUuid", UseFqdnAsUuid);
  boolean("UseKerberos", UseKerberos);
  integer("HttpKeepAliveMs", HttpKeepAliveMs);
  text("ServiceAuthType", ServiceAuthType);
  boolean("DisableTls", DisableTls);
  boolean("PeerCacheEnable", PeerCacheEnable);
  boolean("PeerCacheServerEnable", PeerCacheServerEnable);
  // The shared secret is not shown: dumps of the settings end up in logs and tickets.
  text("PeerCacheSecret", PeerCacheSecret.empty() ? "" : "***");
  text("LogLevelPeerCache", LogLevelPeerCache);
  return doc;
}

namespace {

struct GlobalSettingsSlot {
  // One change at a time: each starts from the last one's result. A change may read files: a
  // fork does not wait for it, and a forked child keeps the settings it finds in `current`.
  ForkSafeMutex changing{AtFork::Renew};
  ForkSafeMutex swap{AtFork::Wait};  // guards `current` itself, held only to copy or replace the pointer
  // Starts with plain defaults and reads no file.
  PelkSettingsPtr current = std::make_shared<const PelkSettings>();
};

GlobalSettingsSlot& GlobalSlot() {
  static constinit ForkSafeLazy<GlobalSettingsSlot> slot;
  return slot.Get();
}

}  // namespace

// The swap lock is held just long enough to copy the pointer; the caller then keeps its snapshot
// without any lock.
PelkSettingsPtr GetGlobalSettings() {
  GlobalSettingsSlot& slot = GlobalSlot();
  std::lock_guard<ForkSafeMutex> guard(slot.swap);
  return slot.current;
}

// If `change` throws, the copy is dropped and `current` stays as it was, since nothing is replaced
// before `change` returns.
void ChangeGlobalSettings(const std::function<void(PelkSettings&)>& change) {
  GlobalSettingsSlot& slot = GlobalSlot();
  std::lock_guard<ForkSafeMutex> one(slot.changing);
  // The swap lock is not held yet, so GetGlobalSettings can take it here. While `change` runs,
  // readers keep getting the old copy without waiting.
  auto next = std::make_shared<PelkSettings>(*GetGlobalSettings());
  change(*next);
  std::lock_guard<ForkSafeMutex> guard(slot.swap);
  slot.current = std::move(next);
}

// The kept name, computed first from the base directory when `computeDefault` and still empty.
static std::string IniNameValue(bool computeDefault) {
  DefaultIniName& name = IniName();
  {
    std::lock_guard<ForkSafeMutex> guard(name.lock);
    // With `computeDefault` false the kept name is returned as it is, "" when none has been
    // computed or set.
    if (!computeDefault || !name.name.empty()) return name.name;
  }
  // Worked out outside the lock, which guards the name and nothing else.
  std::string computed = MakePath({GetBaseDir(), "pelk-get.ini"});
  std::lock_guard<ForkSafeMutex> guard(name.lock);
  // A name stored meanwhile, by another thread or by SetDefaultIniFileName, wins and the computed
  // one is dropped.
  if (name.name.empty()) name.name = std::move(computed);
  return name.name;
}

std::string GetDefaultIniFileName() { return IniNameValue(true); }

std::string DefaultIniFileNameValue() { return IniNameValue(false); }

void SetDefaultIniFileName(const std::string& fileName) {
  DefaultIniName& name = IniName();
  std::lock_guard<ForkSafeMutex> guard(name.lock);
  // Setting "" clears the kept name, so the next GetDefaultIniFileName works it out again from the
  // base directory.
  name.name = fileName;
}

void SetAgentBaseDir(const std::string& dir) {
  SetBaseDir(dir);
  // Only the defaults are re-derived under the new base. Values read from an ini file into fields
  // without defaults stay, and so does IniFileName.
  ChangeGlobalSettings([](PelkSettings& settings) { settings.LoadDefaults(); });
}

// Uses the effective user id. When no account entry exists, or its name is empty, the number
// itself is returned, such as "1000".
std::string ProcessUserName() {
  if (std::optional<AccountEntry> account = LookUpAccount(geteuid()); account && !account->name.empty())
    return account->name;
  return std::to_string(geteuid());
}

}  // namespace rz
