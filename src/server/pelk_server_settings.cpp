// The server's settings: its URL and what derives from it, the ini section, the JSON document
// form (with the server certificates it may carry) and the copy from another server.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/paths.h"
#include "common/settings/ini_file.h"
#include "common/text/names.h"
#include "crypto/digest.h"
#include "http/ca_bundle.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

// This section is used when no section is given, and its values are the fallback for keys a named
// section lacks.
constexpr const char* kGlobal = "global";

std::string RootOf(const http::ParsedUrl& url) {
  bool defaultPort = url.port == "0" || url.port.empty() || (url.scheme == "https" && url.port == "443") ||
                     (url.scheme == "http" && url.port == "80");
  return url.scheme + "://" + url.HostInUrl() + (defaultPort ? "" : ":" + url.port) + "/";
}

// The "global" value is the default of the section's value.
std::string ReadGlobalThenSection(const KivInifiles& ini, const std::string& section, const char* key,
                                  const std::string& current) {
  // The section's value wins; if it is missing, the global value is used; if that is missing too,
  // the current value is kept.
  return ini.ReadString(section, key, ini.ReadString(kGlobal, key, current));
}

int32_t ReadGlobalThenSection(const KivInifiles& ini, const std::string& section, const char* key, int32_t current) {
  return ini.ReadInteger(section, key, ini.ReadInteger(kGlobal, key, current));
}

// The member reached by a "."-separated path; null when a level is missing or not an object.
const JsonDoc* SettingsObject(const JsonDoc& document, const std::string& path) {
  // An empty path returns the document itself. "a.b" first resolves member "a", which must be a
  // document, and then looks up "b" inside it.
  const JsonDoc* current = &document;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    const Variant* member = current->IsObject() ? current->Find(rest.substr(0, dot)) : nullptr;
    if (!member || !member->IsDocument()) return nullptr;
    current = &member->Doc();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return current;
}

// "0" and "1" as texts, and the JSON Booleans and numbers that mean them.
std::optional<std::string> VerifyRule(const Variant& value) {
  if (value.IsText()) {
    if (value.TextValue() == "0" || value.TextValue() == "1") return value.TextValue();
    return std::nullopt;
  }
  // Booleans and integers are compared by their numeric value. Any other value, such as "2" or
  // "yes", gives nullopt, so LoadConfigFromJson treats it as a certificate name.
  if (value.Kind() == VariantKind::Boolean || value.IsInteger()) {
    int64_t number = value.AsInt64();
    if (number == 0 || number == 1) return std::to_string(number);
  }
  return std::nullopt;
}

// The certificate text stored under `name` (or at a position) in "server_certificates".
std::string ServerCertificateText(const JsonDoc& document, const Variant& name) {
  const Variant* certificates = document.IsObject() ? document.Find("server_certificates") : nullptr;
  if (!certificates || !certificates->IsDocument()) return {};
  const JsonDoc& list = certificates->Doc();
  // An integer name indexes the list, and an index out of range gives empty text. Any other name
  // is looked up as a key, which needs the list to be an object.
  if (name.IsInteger()) {
    int64_t index = name.AsInt64();
    return index >= 0 && static_cast<size_t>(index) < list.Count() ? list.Value(index).ToText() : std::string();
  }
  const Variant* found = list.IsObject() ? list.Find(name.ToText()) : nullptr;
  return found ? found->ToText() : std::string();
}

}  // namespace

void PelkServer::ResetConnectionSettings() {
  // The empty URL also clears urlPath_ and rootURL_, because an empty string does not parse as a
  // URL.
  SetPelkServerURL("");
  SetHttpProxy("");
  // A reset rule still verifies (the JSON form included): only an explicit "0" turns checking off.
  SetServerCABundle("1");
  SetDefaultTimeOutMS(kServerDefaultTimeOutMS);
  clientCertificatePath_.clear();
  clientPrivateKeyPath_.clear();
}

void PelkServer::SetPelkServerURL(const std::string& url) {
  // Returning early on an unchanged URL leaves recreateClient_ untouched, so the current
  // connection is kept.
  if (url == pelkServerURL_) return;
  std::string stored = url;
  while (!stored.empty() && stored.back() == '/') stored.pop_back();
  pelkServerURL_ = stored;
  isConfigUpdated_ = true;
  recreateClient_ = true;
  // The path keeps the slashes the caller wrote: only the stored URL loses them.
  serverUrl_ = http::ParseHttpUrl(url);
  // What is kept for this server (its users' tokens, their default certificate files) is found
  // under every spelling of its URL: "https://H:443/" is "https://h".
  std::optional<http::ParsedUrl> storedUrl = http::ParseHttpUrl(stored);
  // If the stored URL does not parse, the raw stored text becomes the key.
  serverKey_ = storedUrl ? storedUrl->CanonicalText() : stored;
  tokenKeyDigest_ = crypto::Sha256Hex(serverKey_);
  if (serverUrl_) {
    urlPath_ = serverUrl_->address;
    rootURL_ = RootOf(*serverUrl_);
  } else {
    urlPath_.clear();
    rootURL_.clear();
  }
}

std::string PelkServer::GetName() {
  // Computed from the URL on first use and then kept.
  if (name_.empty() && !pelkServerURL_.empty()) name_ = UrlToServerName(pelkServerURL_);
  return name_;
}

void PelkServer::LoadConfigFromIni(const std::string& configFilename, const std::string& section, bool reset) {
  // An empty section means the "global" section, and that name is also recorded as configSection_.
  std::string name = section.empty() ? kGlobal : section;
  if (reset) {
    ResetConnectionSettings();
    enabled_ = true;
    spnDomain_.clear();
  }
  KivInifiles ini(configFilename);
  // Passing the current URL as the default keeps it when the section has no "pelk_server" key.
  SetPelkServerURL(ini.ReadString(name, "pelk_server", pelkServerURL_));
  SetHttpProxy(ReadGlobalThenSection(ini, name, "http_proxy", httpProxy_));
  // The proxy is kept only if this section sets use_http_proxy_for_server to true; this flag is
  // not looked up in "global".
  if (!ini.ReadBool(name, "use_http_proxy_for_server", false)) SetHttpProxy("");
  serverCABundle_ = ReadGlobalThenSection(ini, name, "verify_cert", serverCABundle_);
  defaultTimeOutMS_ = ReadGlobalThenSection(ini, name, "timeout", defaultTimeOutMS_);
  httpKeepAliveMS_ = ReadGlobalThenSection(ini, name, "http_keep_alive_ms", httpKeepAliveMS_);
  // These keys have no fallback, so a section without them clears both paths.
  clientCertificatePath_ = ini.ReadString(name, "client_certificate", "");
  clientPrivateKeyPath_ = ini.ReadString(name, "client_private_key", "");
  enabled_ = ini.ReadBool(name, "enabled", true);
  spnDomain_ = ini.ReadString(name, "spn_domain", "");
  // Values just loaded match the file, so there is nothing to save yet.
  isConfigUpdated_ = false;
  configFilename_ = configFilename;
  configSection_ = name;
}

void PelkServer::SaveConfigToIni(const std::string& configFilename, const std::string& section) {
  std::string fileName = configFilename.empty() ? configFilename_ : configFilename;
  // An empty file name or section falls back to the ones last loaded; a missing section falls back
  // further to "global".
  std::string name = !section.empty() ? section : !configSection_.empty() ? configSection_ : kGlobal;
  // Saved once, after every value has been taken: a value the file refuses leaves it as it was.
  KivInifiles ini(fileName, false);
  ini.WriteStringIfChanged(name, "pelk_server", pelkServerURL_, "");
  // An empty proxy leaves any http_proxy key already in the file, but the use flag is written as
  // false, which turns that proxy off when the file is read again.
  if (!httpProxy_.empty()) ini.WriteStringIfChanged(name, "http_proxy", httpProxy_, "");
  ini.WriteBoolIfChanged(name, "use_http_proxy_for_server", !httpProxy_.empty(), false);
  ini.WriteStringIfChanged(name, "verify_cert", serverCABundle_, "1");
  ini.WriteStringIfChanged(name, "spn_domain", spnDomain_, "");
  ini.WriteStringIfChanged(name, "client_certificate", clientCertificatePath_, "");
  ini.WriteStringIfChanged(name, "client_private_key", clientPrivateKeyPath_, "");
  ini.WriteIntegerIfChanged(name, "timeout", defaultTimeOutMS_, kServerDefaultTimeOutMS);
  ini.UpdateFile();
  isConfigUpdated_ = false;
}

void PelkServer::LoadConfigFromJson(const JsonDoc& document, const std::string& path, bool reset) {
  if (reset) ResetConnectionSettings();
  // If the path does not resolve, no value is read, but isConfigUpdated_ is still set at the end.
  const JsonDoc* settings = path.empty() ? &document : SettingsObject(document, path);
  if (settings && settings->IsObject()) {
    if (const Variant* value = settings->Find("pelk_server")) SetPelkServerURL(value->ToText());
    if (const Variant* value = settings->Find("http_proxy")) SetHttpProxy(value->ToText());
    if (const Variant* value = settings->Find("use_http_proxy_for_server")) {
      std::optional<std::string> flag = VerifyRule(*value);
      // Besides "0", 0 and false, the text "false" also turns the proxy off; any other value
      // leaves it set.
      bool isFalse = (flag && *flag == "0") || (value->IsText() && (value->TextValue() == "false"));
      if (isFalse) SetHttpProxy("");
    }
    if (const Variant* value = settings->Find("verify_cert")) {
      if (std::optional<std::string> rule = VerifyRule(*value)) {
        serverCABundle_ = *rule;
      } else if (value->IsText() && value->TextValue() == http::GetSystemCABundlePath()) {
        serverCABundle_ = "1";
      } else {
        // Any other value names a certificate to store under the temp folder; a folder that
        // already exists is accepted.
        std::string folder = MakePath({GetTempDir(), "server"});
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
          throw EPelkException("Unable to create the folder " + folder + ": " + std::strerror(errno));
        std::string certificateName = value->ToText();
        // Example: "certs/main.crt" becomes "main", which is written to "<temp>/server/main.crt".
        certificateName = certificateName.substr(certificateName.find_last_of('/') + 1);
        if (certificateName.size() >= 4 && certificateName.compare(certificateName.size() - 4, 4, ".crt") == 0)
          certificateName.resize(certificateName.size() - 4);
        // Names that end up empty, or that name the current or parent folder, would not give a
        // file inside the folder.
        if (certificateName.empty() || certificateName == "." || certificateName == "..")
          throw EPelkException("Invalid server certificate name " + value->ToText());
        std::string file = MakePath({folder, certificateName + ".crt"});
        // Written aside and renamed: a transfer may be reading the former certificate right now.
        WriteFileAtomically(file, ServerCertificateText(document, *value));
        serverCABundle_ = file;
      }
    }
    if (const Variant* value = settings->Find("timeout")) defaultTimeOutMS_ = static_cast<int32_t>(value->AsInt64());
    if (const Variant* value = settings->Find("http_keep_alive_ms"))
      httpKeepAliveMS_ = static_cast<int32_t>(value->AsInt64());
    if (const Variant* value = settings->Find("client_certificate")) clientCertificatePath_ = value->ToText();
    if (const Variant* value = settings->Find("client_private_key")) clientPrivateKeyPath_ = value->ToText();
    if (const Variant* value = settings->Find("spn_domain")) spnDomain_ = value->ToText();
  }
  isConfigUpdated_ = true;
}

void PelkServer::Assign(PelkServer& other) {
  events_ = other.events_;
  // The session is shared with the other server, not copied.
  SetSession(other.GetSession());
  ownCredentials_ = other.ownCredentials_;
  // Using the setters recomputes what depends on each value, such as the URL key, its digest and
  // the root URL.
  SetPelkServerURL(other.GetPelkServerURL());
  SetHttpProxy(other.GetHttpProxy());
  SetServerCABundle(other.GetServerCABundle());
  SetDefaultTimeOutMS(other.GetDefaultTimeOutMS());
  httpKeepAliveMS_ = other.httpKeepAliveMS_;
  SetClientCertificatePath(other.GetClientCertificatePath());
  SetClientPrivateKeyPath(other.GetClientPrivateKeyPath());
  spnDomain_ = other.spnDomain_;
  applicationName_ = other.applicationName_;
}

}  // namespace rz::server
