// Sources folders checked against their manifest: changed, missing and extra files.
#include "common/exception_message.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/text/encoding.h"
#include "common/zip/zip_extract.h"
#include "crypto/certificate_chain.h"
#include "crypto/digest.h"
#include "packages/confined_paths.h"
#include "packages/manifest.h"
#include "packages/package.h"
#include "packages/source_tree.h"
#include "packages/sources_check.h"

namespace rz::packages {

// Returns the full paths of mismatched files, folder faults and, unless deleted, extra files; an
// empty list means the folder matches its manifest.
std::vector<std::string> PelkPackage::CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles,
                                                          bool createMissingDirs) {
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Package " + AsPackageRequest() + " (path " + localPath_ +
                                    ") is not unzipped, checking corrupted files is not supported.");
  if (!DirectoryExists(sourcesPath_)) throw EPelkNotSourcesDirPackage(sourcesPath_ + " is not a valid package directory.");
  std::string pelk = MakePath({sourcesPath_, "PELK"});
  if (!FileExists(MakePath({pelk, "manifest.sha256"})))
    throw EPelkBadSignature("No manifest file in " + pelk + " directory.");
  Manifest manifest = ReadSourcesManifest(sourcesPath_);
  // No staging folder and no staged files are given, so only the files already in the sources
  // folder are compared with the manifest.
  std::vector<std::string> bad = MismatchedFiles({sourcesPath_, {}, {}}, manifest, ignoreMissingFiles);
  // With createMissingDirs, folders named by the manifest but absent are made; otherwise they are
  // reported in the list.
  std::vector<std::string> badFolders =
      FolderFaults(sourcesPath_, manifest, createMissingDirs ? MissingFolder::kMake : MissingFolder::kReport);
  bad.insert(bad.end(), badFolders.begin(), badFolders.end());
  // Files present in the folder but not in the manifest are either removed or added to the list.
  for (const std::string& extra : ExtraFiles(sourcesPath_, manifest)) {
    if (deleteExtraFiles)
      RemoveFileBelow(sourcesPath_, extra);  // a link goes itself; no link on the way is followed
    else
      bad.push_back(MakePath({sourcesPath_, extra}));
  }
  return bad;
}

}  // namespace rz::packages

namespace rz::packages {

// An unsigned control fails with EPelkNotSigned before the checker is even looked at; on success
// the signer fingerprint is returned.
std::string PelkPackage::CheckControlSignature(crypto::PelkSignatureChecker* checker, bool noCheckTime) {
  std::string request = AsPackageRequest();
  if (GetSignature().empty())
    throw EPelkNotSigned("Package control " + request + " on repo " + repo_ + " is not signed");
  if (!checker) throw EPelkMissingCertificate("No trusted verifier to check control signature");
  std::string reason;
  if (!checker->CheckJsonSignature(attributes_, reason, 0, {}, noCheckTime))
    throw SSLVerifyException("SSL signature verification failed for control " + request + " : " + reason);
  return GetSignerFingerprint();
}

// Checks run in order: manifest present, signature present and valid base64, signature against the
// first certificate, then file contents. UnzipPackage calls this while sourcesPath_ still points
// at the freshly extracted folder.
std::string PelkPackage::CheckPackageSignature(crypto::PelkSignatureChecker& checker, bool ignoreMissingFiles, bool ignoreDates) {
  std::string request = AsPackageRequest();
  if (sourcesPath_.empty())
    throw EPelkNotSourcesDirPackage("Package entry " + request + " is not an unzipped sources package directory.");
  if (!DirectoryExists(sourcesPath_)) throw EPelkNotSourcesDirPackage(sourcesPath_ + " is not a valid package directory.");
  std::string pelk = MakePath({sourcesPath_, "PELK"});
  std::string manifestFile = MakePath({pelk, "manifest.sha256"});
  if (!FileExists(manifestFile))
    throw EPelkNotSigned("The package " + request + " in " + sourcesPath_ +
                         " does not contain the manifest.sha256 file with content fingerprints.");
  std::string manifestText = FileToString(manifestFile);
  // The parsed manifest is not kept here; CheckCorruptedFiles reads it again below.
  ReadSourcesManifest(sourcesPath_);
  std::string signatureFile = MakePath({pelk, "signature.sha256"});
  if (!FileExists(signatureFile))
    throw EPelkNotSigned("The package " + request + " in " + sourcesPath_ + " does not contain a signature.");
  std::optional<std::string> signature = Base64Decode(FileToString(signatureFile));
  if (!signature || signature->empty())
    throw EPelkBadSignature("The package " + request + " in " + sourcesPath_ + " has an invalid base64 signature");

  std::string fingerprint;
  // Every exception in this block, including the EPelkBadCertificate ones thrown inside it, is
  // rethrown as EPelkBadSignature carrying the signer name and the first message.
  try {
    crypto::X509CertificatesChain certificates = crypto::LoadCertificatesFromPem(GetCertificateText());
    if (certificates.empty())
      throw EPelkBadCertificate(
          "No certificate found in the package. Is the package signed with Pelk version prior to 1.5 ?");
    std::string reason;
    // Only the first certificate of the chain is used; the signature date is passed so ignoreDates
    // decides whether certificate validity dates apply.
    if (!checker.CheckDataSignature(manifestText, certificates.front(), *signature, reason, ignoreDates,
                                    GetSignatureDate()))
      throw EPelkBadSignature("Signature can not be checked with any of certificates:\r\n" + reason);
    // A package with any script needs a code-signing certificate.
    if (HasAnyScript() && !certificates.front()->IsCodeSigning())
      throw EPelkBadCertificate("Package has package script but certificate is not a code signing");
    fingerprint = certificates.front()->GetFingerprint(crypto::HashAlgorithm::Sha256);
  } catch (const std::exception& failure) {
    throw EPelkBadSignature("CheckPackageSignature failed for " + request + ". Signer " + GetSigner() + "\r\n" +
                            std::string(MessageOf(failure)));
  }
  // File hashes are checked only once the signature holds; missing folders are made and extra
  // files are reported, not deleted.
  std::vector<std::string> bad = CheckCorruptedFiles(ignoreMissingFiles, false, true);
  if (!bad.empty()) {
    std::string list;
    // For example, bad paths "a" and "b" give "a,b".
    for (size_t i = 0; i < bad.size(); ++i) list += (i ? "," : "") + bad[i];
    throw EPelkCorruptedFiles("Error in package " + request + " in " + sourcesPath_ +
                              ", files corrupted, SHA not matching for " + list + ".");
  }
  return fingerprint;
}

}  // namespace rz::packages
