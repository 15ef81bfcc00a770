// The agent's settings: defaults derived from the base directory, read over from the agent ini file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_text.h"
#include "common/values/json_doc.h"

namespace rz {

// Options of the peer cache, in the bit order of its option set.
enum class PeerCacheOption : uint8_t {
  CacheTempSubFolders, UseFirstResponse, BroadcastNotAlone, TryLastPeer, TryAllPeers, NoServer,
  HttpReprDigest, NoBanIP, SelfSignedHttps, VerboseLog, HttpDirect,
};
constexpr uint32_t PeerCacheOptionBit(PeerCacheOption option) { return uint32_t{1} << static_cast<unsigned>(option); }

// The peer cache's settings as a plain record; the peer-cache service reads them.
struct PeerCacheSettings {
  uint32_t Port = 8099;
  uint32_t Options = 0;
  std::string InterfaceName;
  std::string InterfaceFilter;
  int32_t LimitMBPerSec = 10;
  int32_t LimitClientCount = 32;
  int32_t RejectInstablePeersMin = 4;
  int32_t BroadcastTimeoutMS = 10;
  int32_t BroadcastMaxResponses = 24;
  int32_t BroadCastDirectMinBytes = 0;
  int32_t TryAllPeersCount = 10;
  int32_t HttpTimeoutMS = 500;
  std::string CacheTempPath;
  int32_t CacheTempMinBytes = 2048;
  int32_t CacheTempMaxMB = 1000;
  int32_t CacheTempMaxMin = 60;
  std::string CachePermPath;
  int32_t CachePermMinBytes = 2048;
  std::string Uuid;

  bool Has(PeerCacheOption option) const { return (Options & PeerCacheOptionBit(option)) != 0; }

  // Reads the members a JSON object names over the current values; false (nothing changed) when
  // the text is not a JSON object of members of the right types.
  bool LoadFromJson(std::string_view json);
  JsonDoc ToDoc() const;
};

// The default option set of the agent: try the last and all peers, never ban an address,
// self-signed HTTPS, verbose log, direct HTTP.
constexpr uint32_t kDefaultPeerCacheOptions =
    PeerCacheOptionBit(PeerCacheOption::TryLastPeer) | PeerCacheOptionBit(PeerCacheOption::TryAllPeers) |
    PeerCacheOptionBit(PeerCacheOption::NoBanIP) | PeerCacheOptionBit(PeerCacheOption::SelfSignedHttps) |
    PeerCacheOptionBit(PeerCacheOption::VerboseLog) | PeerCacheOptionBit(PeerCacheOption::HttpDirect);

// Copies are whole and independent: the global settings change by replacing one copy with another.
class PelkSettings {
 public:
  PelkSettings();  // defaults applied

  // Re-applies every default (fields without one keep their values).
  void LoadDefaults();
  // Defaults, then the "global" section, then `section` over it (empty file name: the default
  // ini file). A missing file, section or key leaves the defaults.
  void LoadFromIni(const std::string& iniFileName, const std::string& section, bool unused = true);
  PeerCacheSettings& GetPeerCacheSettings();

  // Every field as one JSON object, keys in declaration order (the peer-cache secret masked).
  JsonDoc ToDoc() const;
  std::string ToJson() const { return ToDoc().ToJson(); }

  std::string IniFileName;
  double IniFileDate = 0;
  std::string IniSection;
  bool OwnsPeerCacheSettings = false;
  std::optional<PeerCacheSettings> PeerCache;
  int32_t ServicePort = 0;
  int32_t ServiceTimeout = 0;
  int32_t ServicePollTimeout = 0;
  int32_t ServiceKeepAliveMs = 0;
  std::string RepoUrl;
  std::string ServerUrl;
  std::string VerifyCert;
  std::string HttpProxy;
  bool UseHttpProxyForRepo = false;
  bool UseHttpProxyForServer = false;
  std::vector<std::string> Locales;
  std::vector<std::string> Maturities;
  std::vector<std::string> CustomTags;
  std::vector<std::string> PackagesWhitelist;
  std::vector<std::string> PackagesBlacklist;
  bool UseHostPackages = false;
  std::string DefaultPackagePrefix;
  std::string DefaultMaturity;
  std::string DefaultSourcesRoot;
  std::string PackagesCacheDir;
  std::string ConfDir;
  std::string PublicDir;
  std::string PrivateDir;
  std::string PublicCertsDir;
  std::string PersonalCertificatePath;
  std::string ClientCertificate;
  std::string ClientPrivateKey;
  std::string DefaultCaKeyPath;
  std::string DefaultCaCertPath;
  std::string EditorForPackages;
  bool UninstallAllowed = false;
  std::string UpdateCheckUrl;
  std::string StorePackagesListUrl;
  std::string ReleaseHistoryUrl;
  std::string AgentListUrl;
  bool UseFqdnAsUuid = false;
  bool UseKerberos = false;
  int32_t HttpKeepAliveMs = 0;
  std::string ServiceAuthType;
  bool DisableTls = false;
  bool PeerCacheEnable = false;
  bool PeerCacheServerEnable = false;
  SecretText PeerCacheSecret;
  std::string LogLevelPeerCache;

 private:
  void ReadSection(const std::string& section);
};

using PelkSettingsPtr = std::shared_ptr<const PelkSettings>;

// The process-wide settings, created with their defaults on first use (no file is read). The
// copy returned never changes: functions that run without the interpreter lock read it while
// another thread reloads, and keep it for as long as they need consistent values.
PelkSettingsPtr GetGlobalSettings();

// Applies `change` to a copy of the global settings and publishes the copy whole; readers see
// the settings before or after, never half-way. Changes run one at a time.
void ChangeGlobalSettings(const std::function<void(PelkSettings&)>& change);

// The agent ini file: "<base>/pelk-get.ini" computed on first use and kept, even when the base
// directory changes later; a name set explicitly replaces it.
std::string GetDefaultIniFileName();
std::string DefaultIniFileNameValue();  // the kept name, "" before it is computed or set
void SetDefaultIniFileName(const std::string& fileName);

// Makes `dir` the base directory (empty: derived again on next use) and re-applies the global
// settings' defaults under it. Reads no file and keeps the ini file name.
void SetAgentBaseDir(const std::string& dir);

// The process's operating-system user name (from the password database, not the environment).
std::string ProcessUserName();

}  // namespace rz
