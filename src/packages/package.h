// The package model: control attributes in their fixed order, the package's paths, and the
// operations on package files and sources folders.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress.h"
#include "common/values/json_doc.h"
#include "common/values/variant.h"
#include "crypto/pelk_signer.h"
#include "packages/manifest.h"
#include "packages/package_errors.h"
#include "packages/version.h"
#include "packages/zip_archive.h"

namespace rz::packages {

enum class PackageScript : uint8_t { Setup = 0, UpdatePackage = 1 };

// The control attribute tables; the control order is head, body, then the signature names
// without "signature" itself.
const std::vector<std::string>& ControlHeadAttributes();
const std::vector<std::string>& ControlBodyAttributes();
const std::vector<std::string>& ControlSignatureAttributes();
const std::vector<std::string>& RepositoryOnlyAttributes();
const std::vector<std::string>& GetControlAttributeNames();
const std::vector<std::string>& ValidArchitectures();
const std::array<std::string, 2>& PackageScriptFileNames();

// One version condition of a target OS item, as "(>=6.1 <=10)" writes it.
struct TargetVersionCondition {
  std::string op;
  std::string version;
  bool operator==(const TargetVersionCondition&) const = default;
};
struct OsVersionConditions {
  std::string name;
  std::vector<TargetVersionCondition> conditions;
  bool operator==(const OsVersionConditions&) const = default;
};

class PelkPackage;
using PelkPackagePtr = std::shared_ptr<PelkPackage>;

class PelkPackage : public std::enable_shared_from_this<PelkPackage> {
 public:
  static PelkPackagePtr Create(std::string_view package = "", std::string_view version = "0",
                               std::string_view section = "base");
  static PelkPackagePtr CreateFromDoc(const Variant& doc);

  PelkPackage(const PelkPackage&) = delete;
  PelkPackage& operator=(const PelkPackage&) = delete;

  // ---- attributes ----
  JsonDoc& GetAttributes() { return attributes_; }  // writes through it bypass IsModified()
  const JsonDoc& GetAttributes() const { return attributes_; }
  bool IsModified() const { return modified_; }
  bool HasAttribute(std::string_view name) const { return attributes_.Find(name) != nullptr; }
  bool HasAttributes(const std::vector<std::string>& names) const;
  Variant GetAttribute(std::string_view name) const;
  Variant GetAttributeDef(std::string_view name, const Variant& def) const;
  bool TryGetAttribute(std::string_view name, Variant& value, const Variant& def = Variant::Null()) const;
  bool SetAttributeEx(std::string_view name, const Variant& value, bool addIfMissing);
  bool SetAttribute(std::string_view name, const Variant& value) { return SetAttributeEx(name, value, true); }
  // Alternating names and values; raises EPelkPackage for an odd count, setting nothing.
  void SetAttributesFromArray(const VariantArray& pairs);
  bool SetAttributesFromDoc(const Variant& doc);
  bool RemoveAttribute(std::string_view name);
  int RemoveAttributes(const std::vector<std::string>& names);
  void ClearAll();
  void Clear(const VariantArray& pairs);
  bool LoadFromDoc(const Variant& doc);

  std::string GetStrAttributeDef(std::string_view name, std::string_view def) const;
  std::string GetStrAttribute(std::string_view name) const { return GetStrAttributeDef(name, ""); }
  std::vector<std::string> GetStrListAttributeDef(std::string_view name, const std::vector<std::string>& def) const;
  std::vector<std::string> GetStrListAttribute(std::string_view name) const { return GetStrListAttributeDef(name, {}); }
  int32_t GetIntAttributeDef(std::string_view name, int32_t def) const;
  int32_t GetIntAttribute(std::string_view name) const { return GetIntAttributeDef(name, 0); }
  void SetStrAttribute(std::string_view name, std::string_view text) { SetAttribute(name, Variant::Text(std::string(text))); }
  void SetStrListAttribute(std::string_view name, const std::vector<std::string>& items);
  void SetIntAttribute(std::string_view name, int32_t value) { SetAttribute(name, Variant::Int32(value)); }

  std::string GetPackage() const { return GetStrAttribute("package"); }
  void SetPackage(std::string_view v) { SetStrAttribute("package", v); }
  std::string GetVersion() const { return GetStrAttribute("version"); }
  void SetVersion(std::string_view v) { SetStrAttribute("version", v); }
  std::string GetSection() const { return GetStrAttribute("section"); }
  void SetSection(std::string_view v) { SetStrAttribute("section", v); }
  std::vector<std::string> GetArchitecture() const { return GetStrListAttribute("architecture"); }
  void SetArchitecture(const std::vector<std::string>& v) { SetStrListAttribute("architecture", v); }
  std::string GetMd5sum() const { return GetStrAttribute("md5sum"); }
  void SetMd5sum(std::string_view v) { SetStrAttribute("md5sum", v); }
  std::string GetPackageUUID() const { return GetStrAttribute("package_uuid"); }
  void SetPackageUUID(std::string_view v) { SetStrAttribute("package_uuid", v); }
  std::string GetMaturity() const { return GetStrAttributeDef("maturity", "PROD"); }
  void SetMaturity(std::string_view v) { SetStrAttribute("maturity", v); }
  std::string GetTargetOs() const { return GetStrAttributeDef("target_os", "all"); }
  void SetTargetOs(std::string_view v) { SetStrAttribute("target_os", v); }
  std::string GetMinOsVersion() const { return GetStrAttribute("min_os_version"); }
  void SetMinOsVersion(std::string_view v) { SetStrAttribute("min_os_version", v); }
  std::string GetMaxOsVersion() const { return GetStrAttribute("max_os_version"); }
  void SetMaxOsVersion(std::string_view v) { SetStrAttribute("max_os_version", v); }
  std::string GetIconSha256sum() const { return GetStrAttribute("icon_sha256sum"); }
  void SetIconSha256sum(std::string_view v) { SetStrAttribute("icon_sha256sum", v); }
  std::string GetFilename() const { return GetStrAttribute("filename"); }
  void SetFilename(std::string_view v) { SetStrAttribute("filename", v); }
  std::string GetSignature() const { return GetStrAttribute("signature"); }
  void SetSignature(std::string_view v) { SetStrAttribute("signature", v); }
  std::string GetSigner() const { return GetStrAttribute("signer"); }
  void SetSigner(std::string_view v) { SetStrAttribute("signer", v); }
  std::string GetSignerFingerprint() const { return GetStrAttribute("signer_fingerprint"); }
  void SetSignerFingerprint(std::string_view v) { SetStrAttribute("signer_fingerprint", v); }
  std::vector<std::string> GetLocale() const { return GetStrListAttribute("locale"); }
  void SetLocale(const std::vector<std::string>& v) { SetStrListAttribute("locale", v); }
  std::vector<std::string> GetTags() const { return GetStrListAttribute("tags"); }
  void SetTags(const std::vector<std::string>& v) { SetStrListAttribute("tags", v); }
  std::vector<std::string> GetImpactedProcess() const { return GetStrListAttribute("impacted_process"); }
  void SetImpactedProcess(const std::vector<std::string>& v) { SetStrListAttribute("impacted_process", v); }
  std::vector<std::string> GetSignedAttributes() const { return GetStrListAttribute("signed_attributes"); }
  void SetSignedAttributes(const std::vector<std::string>& v) { SetStrListAttribute("signed_attributes", v); }
  std::vector<std::string> GetDepends() const { return GetStrListAttribute("depends"); }
  void SetDepends(const std::vector<std::string>& v) { SetStrListAttribute("depends", v); }
  std::vector<std::string> GetConflicts() const { return GetStrListAttribute("conflicts"); }
  void SetConflicts(const std::vector<std::string>& v) { SetStrListAttribute("conflicts", v); }
  // The 32-bit view of "size": 0 when the stored size does not fit (the attribute keeps it whole).
  int32_t GetSize() const { return GetIntAttribute("size"); }
  void SetSize(int64_t size) { SetAttribute("size", Variant::Int64(size)); }
  std::string GetLocalizedDescription(std::string_view lang) const;
  std::string GetDescription() const { return GetLocalizedDescription(""); }
  void SetLocalizedDescription(std::string_view lang, std::string_view text);
  void SetDescription(std::string_view text) { SetLocalizedDescription("", text); }
  // signature_date: read from its ISO or compact text (0 when empty); written as ISO text with
  // ".000000", 0 standing for now (UTC).
  DateTimeValue GetSignatureDate() const;
  void SetSignatureDate(DateTimeValue date);
  bool HasValidArchitecture() const;

  // ---- texts ----
  std::string AsControlText(bool withRepositoryAttributes, bool withSignature) const;
  std::string GetControlText() const { return AsControlText(false, false); }
  std::string AsJson(int format = 0) const;
  std::string AsPackageRequest() const;  // "package(=version)"
  std::vector<std::string> GetSelectionParts() const;
  Version GetParsedVersion() const;

  // ---- names ----
  std::string MakePackageFilename(bool withMd5sum) const;
  bool HasUrlSafePackageName() const;
  std::string MakePackageDirName() const;

  // ---- target OS ----
  void UpdateTargetOsFromOsVersions(bool foldOsVersions);
  std::vector<OsVersionConditions> CheckTargetOs(bool raiseOnError) const;

  // ---- control on disk and edits ----
  bool LoadFromControlText(std::string_view text);
  bool LoadFromPath(const std::string& path, bool calcMd5, bool extra);
  // Merges the first record of a control text; false when it holds none.
  bool ReadControlText(std::string_view text, bool extra = false);
  // Reads PELK/control of a package file or a sources folder and records where it came from.
  bool ReadControlFromPath(const std::string& path, bool calcMd5, bool extra);
  // Writes PELK/control; returns the package as it was on disk when the control changed.
  PelkPackagePtr SaveControlToPath(const std::string& path, bool overwrite);
  // The sources folder when it exists, else the package file when it exists, else "".
  std::string GetPackagePath() const;
  std::string GetUpstreamVersion() const;
  void SetUpstreamVersion(std::string_view text, bool increment);
  void IncrementVersion();
  std::string GeneratePackageUUID();
  bool ChangePrefix(std::string_view newPrefix, bool changeDependencies);
  bool ChangeDependenciesPrefix(std::string_view newPrefix);
  void AddDepends(const std::vector<std::string>& list);
  void RemoveDepends(const std::vector<std::string>& list);
  void AddConflicts(const std::vector<std::string>& list);
  void RemoveConflicts(const std::vector<std::string>& list);
  bool HasScript(PackageScript script) const;
  bool HasSetupScript() const { return HasScript(PackageScript::Setup); }
  bool HasUpdatePackageScript() const { return HasScript(PackageScript::UpdatePackage); }
  bool HasAnyScript() const { return HasSetupScript() || HasUpdatePackageScript(); }

  // ---- package files ----
  // The package file (or the package held in memory) as an archive; nothing when there is none.
  std::unique_ptr<ZipReader> OpenZipForReading() const;
  // Whether the package holds the file `name` (sources folder first, then the archive).
  bool HasFile(const std::string& name) const;
  std::string GetCertificateText() const;
  std::string GetCertificateFile() const;
  // The icon's hash as the manifest lists it ("" when it lists none): the control then tells of
  // the reading of the icon that the manifest signs.
  void UpdateIconSha256sum(const Manifest& manifest);
  void RemoveSignature();
  // Zips the sources folder into <targetDir>/<package file name>; returns that path.
  std::string BuildPackage(const std::string& targetDir, const std::vector<std::string>& excludeNames,
                           const std::vector<std::string>& excludeMasks);
  // A package file holding only the control; returns its path.
  std::string BuildManagementPackage(const std::string& targetDir);
  // Where this package's long operations report progress and learn of a cancellation; the
  // process-wide console notifications when none is set.
  void SetContext(std::shared_ptr<ProgressNotifications> notifications) { notifications_ = std::move(notifications); }

  // ---- signing ----
  // A new package_uuid, signed_attributes and signature_date, then the attributes signed.
  std::string SignControl(const crypto::PelkSigner& signer, bool keepSignatureDate);
  // Signs the package file (rewriting its four PELK entries) or the sources folder; returns
  // the Base64 signature of the manifest. Empty lists take the default exclusions.
  std::string SignPackage(const crypto::PelkSigner& signer, bool keepSignatureDate,
                          std::vector<std::string> excludeNames, std::vector<std::string> excludeMasks);
  // Appends the manifest lines of the package file (or `zip`) or of the sources folder.
  void BuildManifest(Manifest& manifest, std::vector<std::string> excludeNames,
                     const std::vector<std::string>& excludeMasks, const std::vector<std::string>& forbidden,
                     const ZipReader* zip, std::shared_ptr<ProgressNotification> progress);
  // Re-signs an unpacked stripped package against the manifest it carries.
  std::string ResignStrippedPackage(const crypto::PelkSigner& signer, const std::vector<std::string>& excludeNames,
                                    const std::vector<std::string>& excludeMasks, bool checkScripts);

  // ---- verification and unpacking ----
  // The signer_fingerprint of a control whose signature the checker accepts.
  std::string CheckControlSignature(crypto::PelkSignatureChecker* checker, bool noCheckTime);
  // Verifies an unpacked package: manifest signature, certificate, scripts, file hashes; returns
  // the signer's SHA-256 fingerprint.
  std::string CheckPackageSignature(crypto::PelkSignatureChecker& checker, bool ignoreMissingFiles, bool ignoreDates);
  // The full paths of the files and folders that do not match the manifest of the sources folder.
  std::vector<std::string> CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles,
                                               bool createMissingDirs);
  // Unpacks the package file into targetDir (a new temporary folder when empty); returns it.
  // With a checker, the unpacked package is verified as well (and removed when it fails).
  std::string UnzipPackage(const std::string& targetDir, crypto::PelkSignatureChecker* checker = nullptr,
                           bool ignoreMissingFiles = false);
  std::string GetStrippedPackage() const;
  void MergeStrippedPackage(std::string_view data);
  void MergeStrippedPackageFile(const std::string& fileName);
  void DeleteSourcesDir();

  // ---- fields ----
  const std::string& GetLocalPath() const { return localPath_; }
  void SetLocalPath(std::string path) { localPath_ = std::move(path); }
  const std::string& GetSourcesPath() const { return sourcesPath_; }
  void SetSourcesPath(std::string path) { sourcesPath_ = std::move(path); }
  const std::string& GetRepo() const { return repo_; }
  void SetRepo(std::string repo) { repo_ = std::move(repo); }
  const std::string& GetScriptContent(PackageScript script) const { return scripts_[static_cast<size_t>(script)]; }
  void SetScriptContent(PackageScript script, std::string text) { scripts_[static_cast<size_t>(script)] = std::move(text); }
  const std::string& GetSetupScript() const { return GetScriptContent(PackageScript::Setup); }
  void SetSetupScript(std::string text) { SetScriptContent(PackageScript::Setup, std::move(text)); }
  const std::string& GetZipContent() const { return zipContent_; }
  void SetZipContent(std::string content) { zipContent_ = std::move(content); }
  void ClearZipContent() { zipContent_.clear(); }

 private:
  PelkPackage();
  void SetDefaultAttributes();

  JsonDoc attributes_;
  bool modified_ = false;
  std::string zipContent_;
  std::array<std::string, 2> scripts_;
  std::string sourcesPath_;
  std::string localPath_;
  std::string repo_;
  std::shared_ptr<ProgressNotifications> notifications_;

  std::shared_ptr<ProgressNotification> NewNotification(const std::string& title) const;

  // The steps of SignPackage, for a package file and for a sources folder; each returns the
  // Base64 signature of the manifest.
  struct SigningInputs;
  std::string SignPackageFile(const crypto::PelkSigner& signer, const SigningInputs& inputs);
  std::string SignSourcesFolder(const crypto::PelkSigner& signer, const SigningInputs& inputs);
  // Signs the control once the manifest is built, with the icon's hash the manifest lists;
  // returns the control's text.
  std::string SignControlWithIconOf(const Manifest& manifest, const crypto::PelkSigner& signer, bool keepSignatureDate);
  // The package file, the one `package` opened, rewritten with the four signing entries, its size
  // and MD5 updated.
  void RewritePackageFile(const SigningInputs& inputs, const ZipReader& package, const std::string& controlText,
                          const std::string& manifestText, const std::string& signature);
  // A file named with its MD5 gets the name of its new content.
  void RenameByNewMd5();
};

// Zip helpers of the package files.
bool ReadZipEntry(const std::string& zipFile, std::string_view entryName, std::string& data);
std::string ReadZipEntryText(const std::string& zipFile, std::string_view entryName);
// Extracts one entry below destDir by the safe extractor; the path written, or "" when absent.
std::string ExtractZipEntry(const std::string& zipFile, std::string_view entryName, const std::string& destDir);
// Replaces the start of a name up to its first "-" by newPrefix.
bool ReplaceNamePrefix(std::string& name, std::string_view newPrefix, std::string_view oldPrefix = {});

// The package file name's MD5 part (32 characters before ".pelk" after a "_"), or empty.
std::string Md5FromPackageFilename(std::string_view fileName);
bool IsUrlSafeName(std::string_view name);

}  // namespace rz::packages
