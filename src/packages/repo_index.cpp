// The repository index in memory: parsing both forms, the signer filter, the signers store and
// the control-signature mode.
#include <sys/stat.h>

#include <unordered_map>

#include "common/files.h"
#include "common/host_identity.h"
#include "common/log/log.h"
#include "common/no_destructor.h"
#include "common/values/json_bridge.h"
#include "crypto/x509_certificate.h"
#include "http/http_url.h"
#include "packages/control_records.h"
#include "packages/package.h"
#include "packages/package_errors.h"
#include "packages/repo.h"
#include "packages/repo_search_index.h"

namespace rz::packages {
namespace {

NoDestructor<const std::string> emptyString;  // not `constinit`: see common/values/variant.cpp

const std::string& EmptyString() { return *emptyString; }

bool IndexFileExists(const std::string& fileName) {
  struct stat st {};
  return stat(fileName.c_str(), &st) == 0;
}

}  // namespace

crypto::X509StorePtr PelkRepo::GetSignersCAStore() {
  if (signersCAStore_) return signersCAStore_;
  if (onGetSignersCAStore_) {
    signersCAStore_ = onGetSignersCAStore_();
    return signersCAStore_;
  }
  auto store = signersCABundlePath_.empty() ? std::make_shared<crypto::X509Store>()
                                            : crypto::X509Store::CreateFromDirectory(signersCABundlePath_);
  // Certificates shipped inside the downloaded index come from the repository server: they may
  // complete a chain (an intermediate) but never become trusted signers by themselves.
  std::string sslDir = GetPackagesContentSslDir();
  struct stat st {};
  if (stat(sslDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) store->AddPemFromDirectory(sslDir, false, false);
  signersCAStore_ = store;
  return signersCAStore_;
}

std::shared_ptr<crypto::PelkSignatureChecker> PelkRepo::GetSignatureChecker() {
  if (onGetSignatureChecker_) return onGetSignatureChecker_();
  crypto::X509StorePtr store = GetSignersCAStore();
  return store ? std::make_shared<crypto::PelkSignatureChecker>(store) : nullptr;
}

void PelkRepo::SetPackages(SuperObjectPtr value) {
  std::lock_guard guard(lock_);
  nameIndex_.reset();
  uuidIndex_.reset();
  searchIndex_.reset();
  packages_ = std::move(value);
}

void PelkRepo::ClearIndexCache() {
  std::lock_guard guard(lock_);
  signersCAStore_.reset();
  SetPackages(nullptr);
  uuidDocIndex_.reset();
  uuidDocSource_.reset();
  newestVersions_.reset();
  packagesDoc_.reset();
  packagesByName_.reset();
}

void PelkRepo::ReadAndParsePackagesIndex() {
  LogTraceScope trace("ReadAndParsePackagesIndex");
  std::lock_guard guard(lock_);
  std::string fileName = GetPackagesContentFilename();
  bool exists = IndexFileExists(fileName);
  ScopedNotification progress(progress_.get(), "", "Parsing Packages index");
  SuperObjectPtr all =
      exists ? PackagesIndexFileToSuperArray(fileName, PelkRepo::kMaxIndexBytes, GetName(), GetRepoURL(), DefaultLanguage(),
                                             progress.get())
             : PackagesIndexToSuperArray("", GetName(), GetRepoURL(), DefaultLanguage(), progress.get());
  crypto::X509StorePtr store = GetSignersCAStore();
  if (!store) {
    SetPackages(all);
    return;
  }
  std::shared_ptr<crypto::PelkSignatureChecker> checker = checkControlSignature_ ? GetSignatureChecker() : nullptr;
  SuperObjectPtr kept = SuperObject::NewArray();
  if (progress)
    progress->ProgressMessage("Filtering Packages index", 0, static_cast<int64_t>(all->Length()));
  // Runs of entries signed by one certificate cost one lookup and one verification. The marks
  // share two nodes, which nothing changes in place.
  const SuperObjectPtr trustedMark = SuperObject::NewBoolean(true), untrustedMark = SuperObject::NewBoolean(false);
  crypto::X509CertificatePtr previous;
  std::string previousFingerprint;
  bool trusted = false;
  const SuperObject* marked = nullptr;
  int64_t count = 0;
  for (const SuperObjectPtr& entry : all->Items()) {
    ++count;
    if (progress && count % 200 == 0) progress->Progress(count, -1);
    try {
      if (checkControlSignature_) {
        JsonDoc doc;
        SuperObjectToDocVariant(entry, doc);
        PelkPackagePtr package = PelkPackage::CreateFromDoc(Variant::Document(std::move(doc)));
        if (!package->CheckControlSignature(checker.get(), false).empty()) kept->Append(entry);
        continue;
      }
      SuperObjectPtr signer = entry->Member("signer_fingerprint");
      std::string fingerprint = signer ? signer->AsString() : std::string();
      if (!previous || previousFingerprint != fingerprint) {
        previous = store->GetCertificateByFingerprint(fingerprint);
        // The store finds a certificate by its SHA-256 fingerprint, so a found one has this one.
        previousFingerprint = previous ? fingerprint : std::string();
        std::string reason;
        crypto::X509CertificatePtr anchor;
        trusted = previous && store->IsTrusted({previous}, reason, anchor, true);
      }
      entry->SetMember("trusted_signer", trusted ? trustedMark : untrustedMark);
      // The mark gave the entry names of its own; the entry marked before lends its list.
      if (marked) entry->ShareMemberNamesWith(*marked);
      marked = entry.get();
      if (trusted || includeUnknownSignersInIndex_) kept->Append(entry);
    } catch (const SSLVerifyException&) {
      // An entry whose signature does not verify is left out; the others stay.
    }
  }
  SetPackages(kept);
}

void PelkRepo::ReadAndParsePackagesIndexDoc() {
  LogTraceScope trace("ReadAndParsePackagesIndex");
  std::lock_guard guard(lock_);
  std::string fileName = GetPackagesContentFilename();
  bool exists = IndexFileExists(fileName);
  ScopedNotification progress(progress_.get(), "Parsing Packages index", "");
  auto all = std::make_shared<JsonDoc>(
      exists ? PackagesIndexFileToDocArray(fileName, PelkRepo::kMaxIndexBytes, GetName(), GetRepoURL(), DefaultLanguage(),
                                           progress.get())
             : PackagesIndexToDocArray("", GetName(), GetRepoURL(), DefaultLanguage(), progress.get()));
  crypto::X509StorePtr store = GetSignersCAStore();
  if (!store) {
    AdoptPackagesDoc(std::move(all));
    return;
  }
  std::shared_ptr<crypto::PelkSignatureChecker> checker = checkControlSignature_ ? GetSignatureChecker() : nullptr;
  auto kept = std::make_shared<JsonDoc>(JsonDoc::NewArray());
  kept->Reserve(all->Count());
  if (progress)
    progress->ProgressMessage("Filtering Packages index", 0, static_cast<int64_t>(all->Count()));
  // The verdict on each signer, asked of the store once per fingerprint rather than per entry:
  // the store and the clock do not change in the course of one pass.
  std::unordered_map<std::string, bool> verdicts;
  int64_t count = 0;
  for (size_t index = 0; index < all->Count(); ++index) {
    Variant& element = all->Value(index);
    if (!element.IsDocument()) continue;
    ++count;
    if (progress && count % 1000 == 0) progress->Progress(count, -1);
    if (checkControlSignature_) {
      PelkPackagePtr package = PelkPackage::CreateFromDoc(element);
      if (package->CheckControlSignature(checker.get(), false).empty()) continue;
    } else {
      const Variant* fingerprint = element.Doc().Find("signer_fingerprint");
      const std::string& text = fingerprint && fingerprint->IsText() ? fingerprint->TextValue() : EmptyString();
      auto verdict = verdicts.find(text);
      if (verdict == verdicts.end()) {
        crypto::X509CertificatePtr certificate = store->GetCertificateByFingerprint(text);
        std::string reason;
        crypto::X509CertificatePtr anchor;
        verdict = verdicts.emplace(text, certificate && store->IsTrusted({certificate}, reason, anchor, false)).first;
      }
      if (!verdict->second) continue;
    }
    kept->Add(std::move(element));
  }
  AdoptPackagesDoc(std::move(kept));
}

void PelkRepo::AdoptPackagesDoc(PelkRepoDocPtr value) {
  std::lock_guard guard(lock_);
  uuidDocIndex_.reset();
  uuidDocSource_.reset();
  newestVersions_.reset();
  packagesByName_.reset();
  packagesDoc_ = std::move(value);
}

// The caller keeps its document: the index holds a copy of its own, and an equal document keeps
// the lookup maps already built over the index.
void PelkRepo::SetPackagesDoc(PelkRepoDocPtr value) {
  std::lock_guard guard(lock_);
  if (!value) {
    if (packagesDoc_ && packagesDoc_->Count() > 0) AdoptPackagesDoc(std::make_shared<JsonDoc>(JsonDoc::NewArray()));
    return;
  }
  if (packagesDoc_ && *packagesDoc_ == *value) return;
  AdoptPackagesDoc(std::make_shared<JsonDoc>(*value));
}

void PelkRepo::UpdateBeforeLoading() {
  std::string message;
  if (!UpdatePackageIndex(false, message))
    throw EPelkException("Unable to get Packages index for repo " + http::RedactUrl(GetRepoURL()) + ": " + message);
}

// Both take the repository lock, so that a concurrent clear cannot drop the index between its
// load and its hand-out.
SuperObjectPtr PelkRepo::GetPackages() {
  std::lock_guard guard(lock_);
  if (!packages_) {
    UpdateBeforeLoading();
    ReadAndParsePackagesIndex();
  }
  return packages_;
}

PelkRepoDocPtr PelkRepo::GetPackagesDoc() {
  std::lock_guard guard(lock_);
  if (!packagesDoc_ || packagesDoc_->Count() == 0) {
    UpdateBeforeLoading();
    ReadAndParsePackagesIndexDoc();
  }
  return packagesDoc_;
}

}  // namespace rz::packages
