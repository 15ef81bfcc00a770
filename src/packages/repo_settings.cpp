// The repository's ini section (load and save) and its settings as JSON.
#include "common/exceptions.h"
#include "common/settings/ini_file.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "packages/repo.h"

namespace rz::packages {
namespace {

// Case-insensitive, so "Global" and "GLOBAL" count as the global section.
bool IsGlobalSection(const std::string& section) { return LowerAscii(section) == "global"; }

// Whether the section's "http_proxy" serves the repository, as loading reads it.
bool SectionProxyApplies(const KivInifiles& ini, const std::string& section) {
  // An explicit flag decides. Without one, only a non-global section that has its own http_proxy
  // applies, so a proxy written only in "global" is not used for the repository.
  if (ini.ValueExists(section, "use_http_proxy_for_repo")) return ini.ReadBool(section, "use_http_proxy_for_repo", false);
  return !IsGlobalSection(section) && ini.ValueExists(section, "http_proxy");
}

}  // namespace

// Holds the lock throughout. Most keys overwrite a setting only when present in the section, so
// without reset the earlier values survive. The proxy and the timeout are always assigned.
void PelkRepo::LoadConfigFromIni(const std::string& iniFileName, const std::string& sectionName, bool reset) {
  std::lock_guard guard(lock_);
  std::string section = sectionName.empty() ? GetName() : sectionName;
  if (reset) {
    SetRepoURL("");
    SetHttpProxy("");
    SetServerCABundle("1");
    SetSignersCABundlePath("");
    SetDefaultTimeOutMS(kDefaultTimeOutMS);
    isSettingsUpdated_ = false;
    // Each listed setter is called with an empty text through a member-function pointer.
    for (auto setter : {&PelkRepo::SetClientCertificatePath, &PelkRepo::SetClientPrivateKeyPath,
                        &PelkRepo::SetClientToken, &PelkRepo::SetClientUser, &PelkRepo::SetClientPassword,
                        &PelkRepo::SetProxyUser, &PelkRepo::SetProxyPassword, &PelkRepo::SetSPNDomain,
                        &PelkRepo::SetAlternatePackagesIndexURL, &PelkRepo::SetAlternateImportEndpoint})
      (this->*setter)("");
  }
  // With neither a section name nor a repository name, only the reset (if asked) happens and the
  // file is never opened.
  if (section.empty()) return;

  KivInifiles ini(iniFileName);
  auto has = [&](const char* key) { return ini.ValueExists(section, key); };
  auto read = [&](const char* key) { return ini.ReadString(section, key, ""); };
  if (has("repo_url")) SetRepoURL(read("repo_url"));
  // Assigned even when absent: a proxy that does not apply clears any earlier one, also without
  // reset.
  SetHttpProxy(SectionProxyApplies(ini, section) ? read("http_proxy") : std::string());
  if (has("verify_cert")) SetServerCABundle(read("verify_cert"));
  if (has("public_certs_dir")) SetSignersCABundlePath(read("public_certs_dir"));

  // The timeout falls back from the section, to "global", to the current value. For example, no
  // section value and a global value of 30000 gives 30000.
  int32_t timeout = ini.ReadInteger("global", "timeout", defaultTimeOutMS_);
  SetDefaultTimeOutMS(ini.ReadInteger(section, "timeout", timeout));
  // A value of 5 becomes 5000 and is written back, so the next load reads 5000 and leaves it. A
  // value of 0 stays 0 and is converted and written on every load.
  if (defaultTimeOutMS_ <= 10) {
    // Small values were written as seconds.
    SetDefaultTimeOutMS(defaultTimeOutMS_ * 1000);
    try {
      ini.WriteInteger(section, "timeout", defaultTimeOutMS_);
    } catch (const EPelkException&) {
      // A read-only configuration still loads; the value is converted again next time.
    }
  }

  if (has("client_certificate")) SetClientCertificatePath(read("client_certificate"));
  if (has("client_private_key")) SetClientPrivateKeyPath(read("client_private_key"));
  if (has("client_token")) SetClientToken(read("client_token"));
  if (has("client_user")) SetClientUser(read("client_user"));
  if (has("client_password")) clientPassword_ = read("client_password");
  if (has("proxy_password")) proxyPassword_ = read("proxy_password");
  if (has("spn_domain")) spnDomain_ = read("spn_domain");
  if (has("alternate_packages_index_url")) alternatePackagesIndexURL_ = read("alternate_packages_index_url");
  if (has("alternate_import_endpoint")) alternateImportEndpoint_ = read("alternate_import_endpoint");
  if (has("alternate_status_endpoint")) alternateStatusEndpoint_ = read("alternate_status_endpoint");
  if (has("alternate_import_template")) {
    std::string text = read("alternate_import_template");
    // Decoded only when the length is a multiple of 4. Any other length, such as 6 characters, or
    // a failed decode, leaves an empty template.
    std::optional<std::string> decoded = text.size() % 4 == 0 ? Base64Decode(text) : std::nullopt;
    alternateImportTemplate_ = decoded ? *decoded : std::string();
  }
  SetIsSettingsUpdated(false);
}

// Fails before touching the file when there is no section name. The name is resolved the same way
// as in LoadConfigFromIni.
void PelkRepo::SaveConfigToIni(const std::string& iniFileName, const std::string& sectionName) {
  std::lock_guard guard(lock_);
  std::string section = sectionName.empty() ? GetName() : sectionName;
  if (section.empty()) throw EPelkException("Unable to save Repo settings, Section parameter is empty");

  // Saved once, after every value has been taken: a value the file refuses (a line break) leaves
  // the section as it was rather than half of the new settings beside half of the old.
  KivInifiles ini(iniFileName, false);
  auto text = [&](const char* key, const std::string& value) { ini.WriteStringIfChanged(section, key, value, ""); };
  text("repo_url", repoUrl_);
  // A set proxy is written with the flag on. An empty proxy only turns the flag off, and only when
  // the section's proxy would otherwise apply. If it would not apply, nothing is written.
  if (!httpProxy_.empty()) {
    text("http_proxy", httpProxy_);
    ini.WriteBoolIfChanged(section, "use_http_proxy_for_repo", true, false);
  } else if (SectionProxyApplies(ini, section)) {
    // The section's proxy may serve other programs (the "global" one does): keep it, and only
    // stop the repository from using it.
    ini.WriteBool(section, "use_http_proxy_for_repo", false);
  }
  text("verify_cert", serverCABundle_);
  text("public_certs_dir", signersCABundlePath_);
  text("client_certificate", clientCertificatePath_);
  text("client_private_key", clientPrivateKeyPath_);
  // Stored in milliseconds, which keeps normal values clear of the seconds conversion made on
  // load.
  ini.WriteIntegerIfChanged(section, "timeout", defaultTimeOutMS_, kDefaultTimeOutMS);
  text("client_user", clientUser_);
  text("client_password", clientPassword_);
  text("proxy_user", proxyUser_);
  text("proxy_password", proxyPassword_);
  text("spn_domain", spnDomain_);
  text("alternate_packages_index_url", alternatePackagesIndexURL_);
  text("alternate_import_endpoint", alternateImportEndpoint_);
  text("alternate_status_endpoint", alternateStatusEndpoint_);
  // Stored base64-encoded to match the decoding done on load.
  text("alternate_import_template", Base64Encode(alternateImportTemplate_));
  ini.UpdateFile();
  // Reached only after UpdateFile returns, so a failed write leaves the updated flag as it was.
  SetIsSettingsUpdated(false);
}

// Exports a subset: the name, addresses, certificate paths and local root path. User names,
// passwords, token and timeout are left out.
JsonDoc PelkRepo::GetSettingsAsJson() {
  JsonDoc doc = JsonDoc::NewObject();
  doc.AddMember("name", Variant::Text(GetName()));
  doc.AddMember("repo_url", Variant::Text(repoUrl_));
  doc.AddMember("verify_cert", Variant::Text(serverCABundle_));
  doc.AddMember("client_certificate", Variant::Text(clientCertificatePath_));
  doc.AddMember("client_private_key", Variant::Text(clientPrivateKeyPath_));
  doc.AddMember("http_proxy", Variant::Text(httpProxy_));
  doc.AddMember("local_root_path", Variant::Text(localRootPath_));
  doc.AddMember("public_certs_dir", Variant::Text(signersCABundlePath_));
  return doc;
}

}  // namespace rz::packages
