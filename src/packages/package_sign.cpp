// Signing: the control attributes as signed JSON, the manifest of content hashes and its
// detached signature, written into the package file or the sources folder.
#include <sys/stat.h>

#include <filesystem>

#include "common/dates/dates.h"
#include "common/files.h"
#include "common/fork_safety.h"
#include "common/paths.h"
#include "common/text/ascii.h"
#include "common/text/encoding.h"
#include "common/text/text_shape.h"
#include "crypto/digest.h"
#include "packages/confined_paths.h"
#include "packages/package.h"
#include "packages/source_tree.h"
#include "packages/sources_lock.h"
#include "packages/zip_progress.h"

namespace rz::packages {
namespace {

const std::vector<std::string>& AlwaysExcludedFromManifest() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{"PELK/signature.sha256", "PELK/manifest.sha256"}; });
}

// What signing writes, replacing whatever the package held under these names.
const std::vector<std::string>& SignatureFileNames() {
  static constinit ForkSafeLazy<const std::vector<std::string>> names;
  return names.Get([] { return std::vector<std::string>{
      "PELK/signature.sha256", "PELK/manifest.sha256", "PELK/control", "PELK/certificate.crt"}; });
}

std::vector<std::string> ScriptNames() {
  return {PackageScriptFileNames().begin(), PackageScriptFileNames().end()};
}

void AddUnique(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

std::string PelkPackage::SignControl(const crypto::PelkSigner& signer, bool keepSignatureDate) {
  GeneratePackageUUID();
  SetSignedAttributes(GetControlAttributeNames());
  if (!keepSignatureDate || !HasAttribute("signature_date")) SetSignatureDate(0);
  signer.SignJsonDoc(attributes_, GetControlAttributeNames(), false, true, GetSignatureDate());
  modified_ = true;
  return std::string();
}

void PelkPackage::BuildManifest(Manifest& manifest, std::vector<std::string> excludeNames,
                                const std::vector<std::string>& excludeMasks, const std::vector<std::string>& forbidden,
                                const ZipReader* zip, std::shared_ptr<ProgressNotification> progress) {
  std::string request = AsPackageRequest();
  if (localPath_.empty() && sourcesPath_.empty())
    throw EPelkMissingLocalPelkFile("Package " + request + ": no localpath or sourcespath to build manifest");
  if (!localPath_.empty() && !FileExists(localPath_))
    throw EPelkMissingLocalPelkFile("Package " + request + ": localpath " + localPath_ + " is not a Pelk package");
  if (!sourcesPath_.empty() && !DirectoryExists(sourcesPath_))
    throw EPelkMissingLocalPelkFile("Package " + request + ": sourcespath " + sourcesPath_ +
                                    " is not a Pelk package source directory");
  AddUnique(excludeNames, AlwaysExcludedFromManifest());
  ManifestFilter filter{std::move(excludeNames), excludeMasks, forbidden, request, SignatureFileNames()};
  std::unique_ptr<ZipReader> own;
  if (!zip && !localPath_.empty()) {
    own = std::make_unique<ZipReader>(ZipReader::OpenFile(localPath_));
    zip = own.get();
  }
  if (zip) {
    AddZipManifest(manifest, *zip, filter);
  } else {
    AddSourcesManifest(manifest, sourcesPath_, filter, HashProgressFor(progress));
  }
}

std::string PelkPackage::SignControlWithIconOf(const Manifest& manifest, const crypto::PelkSigner& signer,
                                               bool keepSignatureDate) {
  UpdateIconSha256sum(manifest);
  SignControl(signer, keepSignatureDate);
  return GetControlText();
}

// What a signing writes besides the manifest and the control, and the rules its manifest is
// built by.
struct PelkPackage::SigningInputs {
  bool keepSignatureDate = false;
  std::string certificatesPem;
  std::vector<std::string> excludeNames;
  std::vector<std::string> excludeMasks;
  std::vector<std::string> forbidden;  // the scripts a certificate that cannot sign code refuses
  std::shared_ptr<ProgressNotification> notification;
};

namespace {

struct SignedManifest {
  std::string text;
  std::string signature;  // Base64
};

// The manifest sorted, as text and signed. A new signature escapes every character outside ASCII;
// a re-signing writes them as they are.
SignedManifest SignManifest(Manifest manifest, const crypto::PelkSigner& signer, bool escapeNonAscii) {
  SortManifest(manifest);
  std::string text = ManifestToJson(manifest, escapeNonAscii);
  std::string signature = Base64Encode(signer.Sign(text));
  return {std::move(text), std::move(signature)};
}

// A new signature's manifest: the content hashes completed with the control and certificate
// written beside them.
SignedManifest SignNewManifest(Manifest manifest, const crypto::PelkSigner& signer, const std::string& controlText,
                               const std::string& certificatesPem) {
  manifest.push_back({"PELK/control", crypto::Sha256Hex(controlText)});
  manifest.push_back({"PELK/certificate.crt", crypto::Sha256Hex(certificatesPem)});
  return SignManifest(std::move(manifest), signer, true);
}

// The four files of a signature, into the sources folder itself (a link at one of them, or a
// PELK folder that is a link, is refused rather than followed to a file elsewhere). Called once
// everything that can fail has been done: nothing is replaced unless every file could be
// written. Between two renames the folder fails verification whichever it stops at: before the
// manifest the old one lists the control and certificate as they were, after it the old
// signature does not match it. The signature comes last, so that a folder that shows one that
// matches its manifest holds every file that manifest lists.
void WriteSignature(const std::string& sourcesPath, const std::string& controlText,
                    const std::string& certificatesPem, const SignedManifest& signedManifest) {
  WriteFilesBelow(sourcesPath, {{"PELK/control", controlText},
                                {"PELK/certificate.crt", certificatesPem},
                                {"PELK/manifest.sha256", signedManifest.text},
                                {"PELK/signature.sha256", signedManifest.signature}});
}

}  // namespace

std::string PelkPackage::SignPackage(const crypto::PelkSigner& signer, bool keepSignatureDate,
                                     std::vector<std::string> excludeNames, std::vector<std::string> excludeMasks) {
  UpdateTargetOsFromOsVersions(false);
  SigningInputs inputs;
  inputs.certificatesPem = signer.GetCertificatesPem();
  bool packageFile = FileExists(localPath_);
  if (!packageFile && !DirectoryExists(sourcesPath_))
    throw EPelkException("Can't sign package " + AsPackageRequest() + ", no valid localpath or sourcespath given");
  inputs.keepSignatureDate = keepSignatureDate;
  inputs.excludeNames = excludeNames.empty() ? DefaultPackageExcludes() : std::move(excludeNames);
  inputs.excludeMasks = excludeMasks.empty() ? DefaultPackageExcludeMasks() : std::move(excludeMasks);
  inputs.excludeNames.insert(inputs.excludeNames.end(), SignatureFileNames().begin(), SignatureFileNames().end());
  if (!signer.IsCodeSigning()) inputs.forbidden = ScriptNames();
  ClearZipContent();
  inputs.notification = NewNotification("Signing package " + localPath_);
  return packageFile ? SignPackageFile(signer, inputs) : SignSourcesFolder(signer, inputs);
}

std::string PelkPackage::SignPackageFile(const crypto::PelkSigner& signer, const SigningInputs& inputs) {
  // The file is opened once, and its entries listed, hashed and rewritten from that open file: a
  // file renamed into its place meanwhile is neither hashed nor lost, and the rewrite keeps the
  // very entries listed. Until the signed file is in place no other writer of ours rewrites it:
  // both would sign the same former file, and one of them lose the other's. Another program that
  // writes to the file meanwhile is not held off: the rewrite then refuses to replace it, and the
  // file stays as that program left it.
  ZipReader package = ZipReader::OpenFile(localPath_);
  FolderLock lock = LockPackageFile(localPath_, package);
  Manifest manifest;
  try {
    BuildManifest(manifest, inputs.excludeNames, inputs.excludeMasks, inputs.forbidden, &package, inputs.notification);
  } catch (const EPelkPackageSignError&) {
    // Only a script refused to this certificate is its fault; any other failure keeps its own
    // message (a read error or a cancellation is no certificate problem).
    throw EPelkBadCertificate("Certificate " + signer.GetDescription() +
                              " doesn't allow to sign packages with package scripts (" +
                              JoinTexts(ScriptNames(), ", ") + ") file.");
  }
  const std::string controlText = SignControlWithIconOf(manifest, signer, inputs.keepSignatureDate);
  const SignedManifest signedManifest =
      SignNewManifest(std::move(manifest), signer, controlText, inputs.certificatesPem);
  RewritePackageFile(inputs, package, controlText, signedManifest.text, signedManifest.signature);
  RenameByNewMd5();
  SetFileDateTime(localPath_, GetSignatureDate());
  return signedManifest.signature;
}

void PelkPackage::RewritePackageFile(const SigningInputs& inputs, const ZipReader& package,
                                     const std::string& controlText, const std::string& manifestText,
                                     const std::string& signature) {
  // The archive is rewritten through a temporary file renamed over it: a failure leaves the
  // former package whole. Entries left out of the manifest by a mask go too, or the unpacked
  // package would hold files its manifest does not list.
  // The rewrite goes to the file a link names, so the link stays a link. What it drops is
  // decided by the very rule the manifest was built with, on the name the entry unpacks to:
  // "./PELK/control" goes with the control it would overwrite.
  ZipWriter writer = ZipWriter::OpenExisting(std::filesystem::canonical(localPath_).string(), {}, true, &package);
  for (uint64_t index = 0, count = writer.Count(); index < count; ++index) {
    std::string name = UnpackedEntryName(writer.Name(index));
    if (!name.empty() && IsExcludedPath(name, inputs.excludeMasks, inputs.excludeNames)) writer.Delete(index);
  }
  writer.SetProgressHooks(ZipProgressFor(inputs.notification, "Zip write"));
  writer.AddBytes("PELK/control", controlText);
  writer.AddBytes("PELK/certificate.crt", inputs.certificatesPem);
  writer.AddBytes("PELK/manifest.sha256", manifestText);
  writer.AddBytes("PELK/signature.sha256", signature);
  writer.Commit();
  SetMd5sum(writer.Md5());
  struct stat info {};
  SetSize(stat(localPath_.c_str(), &info) == 0 ? info.st_size : 0);  // through a link: the file's size
}

void PelkPackage::RenameByNewMd5() {
  std::string fileName = std::filesystem::path(localPath_).filename().string();
  if (Md5FromPackageFilename(fileName).empty()) return;
  std::string newName = MakePackageFilename(false);
  if (newName == GetFilename()) return;
  SetFilename(newName);
  std::string newPath = MakePath({ExtractFileDir(localPath_), newName});
  std::filesystem::rename(localPath_, newPath);
  localPath_ = newPath;
}

std::string PelkPackage::SignSourcesFolder(const crypto::PelkSigner& signer, const SigningInputs& inputs) {
  struct Finisher {
    std::shared_ptr<ProgressNotification> notification;
    ~Finisher() {
      if (notification) notification->Finish();
    }
  } finisher{inputs.notification};
  // From the walk to the last rename, no other writer: its new files would be hashed in and
  // renamed away, or its signature would replace a part of this one.
  FolderLock lock = LockSourcesFolder(sourcesPath_);
  // A PELK folder that is a link is refused before anything else; a missing one is made, and
  // the walk lists it as the folder the signing writes into.
  MakeFoldersBelow(sourcesPath_, "PELK");
  // What a killed signing left beside the files it writes goes before the walk, which lists every
  // other file whatever its name.
  RemoveLeftoversOf(sourcesPath_, SignatureFileNames());
  // The manifest leaves out the four files the signing writes: it is built, checked and signed
  // before any of them is replaced, so that a refused script leaves the former signature whole.
  Manifest manifest;
  BuildManifest(manifest, inputs.excludeNames, inputs.excludeMasks, inputs.forbidden, nullptr, inputs.notification);
  const std::string controlText = SignControlWithIconOf(manifest, signer, inputs.keepSignatureDate);
  const SignedManifest signedManifest =
      SignNewManifest(std::move(manifest), signer, controlText, inputs.certificatesPem);
  WriteSignature(sourcesPath_, controlText, inputs.certificatesPem, signedManifest);
  modified_ = false;  // the control is saved
  return signedManifest.signature;
}

std::string PelkPackage::ResignStrippedPackage(const crypto::PelkSigner& signer,
                                               const std::vector<std::string>& excludeNames,
                                               const std::vector<std::string>& excludeMasks, bool checkScripts) {
  std::string request = AsPackageRequest();
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Package entry " + request + " is not an unzipped sources package directory.");
  if (!DirectoryExists(sourcesPath_))
    throw EPelkNotAPackage(sourcesPath_ + " is not a valid package directory for package " + request + ".");
  ClearZipContent();
  std::string certificatesPem = signer.GetCertificatesPem();
  // Nothing is written before the manifest is read, checked and signed again.
  FolderLock lock = LockSourcesFolder(sourcesPath_);
  RemoveLeftoversOf(sourcesPath_, SignatureFileNames());
  std::string pelk = MakePath({sourcesPath_, "PELK"});
  if (!FileExists(MakePath({pelk, "manifest.sha256"})))
    throw EPelkNotSigned("The package " + request + " in " + sourcesPath_ +
                         " does not contain the manifest.sha256 manifest file with files fingerprints");
  // Read as verifying reads it: each line by the name of the file it stands for, so that
  // "./setup.py" is the setup script and "./PELK/control" the control whose hash changes.
  Manifest manifest = ReadSourcesManifest(sourcesPath_);
  for (size_t i = manifest.size(); i-- > 0;) {
    ManifestLine& line = manifest[i];
    if (IsExcludedPath(line.path, excludeMasks, excludeNames)) {
      manifest.erase(manifest.begin() + static_cast<ptrdiff_t>(i));
    } else if (line.path == "PELK/certificate.crt") {
      line.hash = crypto::Sha256Hex(certificatesPem);
    } else if (checkScripts) {
      std::string lower = LowerAscii(line.path);
      std::string script = MakePath({sourcesPath_, lower});
      bool isScript = lower == PackageScriptFileNames()[0] || lower == PackageScriptFileNames()[1];
      if (isScript && FileExists(script)) {
        std::string hash = crypto::TryHashFile(script, crypto::HashAlgorithm::Sha256);
        if (hash != line.hash && !signer.IsCodeSigning())
          throw EPelkPackageSignError("The certificate is not code signing, " + line.path + " is not allowed.");
        line.hash = hash;
      }
    }
  }
  // The icon's hash is the one the manifest keeps, as for a new signature.
  const std::string controlText = SignControlWithIconOf(manifest, signer, false);
  for (ManifestLine& line : manifest)
    if (line.path == "PELK/control") line.hash = crypto::Sha256Hex(controlText);
  const SignedManifest signedManifest = SignManifest(std::move(manifest), signer, false);
  WriteSignature(sourcesPath_, controlText, certificatesPem, signedManifest);
  return signedManifest.signature;
}

}  // namespace rz::packages
