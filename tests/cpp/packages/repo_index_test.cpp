// The repository index: both parse forms against a test index signed by several signers, the
// signer stores, the control-signature mode, and the index kept when a parse fails.
#include <gtest/gtest.h>

#include <map>

#include "common/text/ascii.h"

#include "packages/control_records.h"
#include "packages/package.h"
#include "packages/package_errors.h"
#include "packages/repo.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// One record of the index: a package signed by `signer` (none: unsigned).
std::string Record(const std::string& name, const std::string& version, const std::string& signer) {
  PelkPackagePtr package = PelkPackage::Create(name, version, "base");
  package->SetStrAttribute("description", "the " + name + " tool");
  if (!signer.empty()) package->SignControl(SignerOf(signer, false), false);
  return package->AsControlText(false, !signer.empty());
}

// The signers each package of the test index was signed by:
//  code_signing, leaf: issued by the intermediate, which the repository ships only in its "ssl"
//   folder, under the root that the signers folder trusts;
//  expired: the same chain, no longer valid;
//  stranger: under a root nobody trusts;
//  other_root: self-signed, shipped in "ssl" only.
const std::vector<std::pair<std::string, std::string>> kIndex = {
    {"alpha", "code_signing"}, {"beta", "code_signing"}, {"gamma", "code_signing"}, {"delta", "expired"},
    {"epsilon", "stranger"},   {"zeta", "code_signing"}, {"eta", "other_root"},     {"theta", "leaf"},
};

class RepoIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string index;
    for (const auto& [name, signer] : kIndex) index += Record(name, "1.0-1", signer) + "\n\n";
    WriteIndex(index);
    for (const char* name : {"intermediate", "code_signing", "leaf", "expired", "stranger", "other_root"})
      WriteFile(root / (std::string(".PackagesContent/ssl/") + name + ".crt"), ReadFile(Pki(std::string(name) + ".crt")));
    WriteFile(root / "signers/root.crt", ReadFile(Pki("root.crt")));
  }
  void WriteIndex(const std::string& text) { WriteCurrentIndex(root.Path(), text); }
  PelkRepoPtr Repo(bool includeUnknown, bool withSigners = true) {
    auto repo = PelkRepo::Create(ServeCurrentIndex(root.Path(), server.Path()), includeUnknown);
    repo->SetLocalRootPath(root.Path());
    if (withSigners) repo->SetSignersCABundlePath(root / "signers");
    return repo;
  }
  static std::map<std::string, bool> Trust(const SuperObjectPtr& packages) {
    std::map<std::string, bool> out;
    for (const SuperObjectPtr& entry : packages->Items())
      out[entry->S("package")] = entry->HasMember("trusted_signer") ? entry->B("trusted_signer") : true;
    return out;
  }
  static std::vector<std::string> Names(const JsonDoc& packages) {
    std::vector<std::string> out;
    for (const Variant& entry : packages.Values()) out.push_back(entry.Doc().Find("package")->TextValue());
    return out;
  }

  ScratchDir root, server;
};

TEST_F(RepoIndex, EachFormKeepsTheSignersItTrusts) {
  // Dates are not tested in the object form; the shipped self-signed certificate is no signer.
  std::map<std::string, bool> expected = {{"alpha", true}, {"beta", true}, {"gamma", true}, {"delta", true},
                                          {"epsilon", false}, {"zeta", true}, {"eta", false}, {"theta", true}};
  EXPECT_EQ(Trust(Repo(true)->GetPackages()), expected);
  std::erase_if(expected, [](const auto& item) { return !item.second; });
  auto repo = Repo(false);
  SuperObjectPtr packages = repo->GetPackages();
  EXPECT_EQ(Trust(packages), expected);
  EXPECT_EQ(packages->Item(0)->S("_repo_url"), "file://" + server.Path());

  // The document form tests dates and never keeps unknown signers.
  EXPECT_EQ(Names(*repo->GetPackagesDoc()), (std::vector<std::string>{"alpha", "beta", "gamma", "zeta", "theta"}));
  EXPECT_EQ(Names(*Repo(true)->GetPackagesDoc()), Names(*repo->GetPackagesDoc()));
}

TEST_F(RepoIndex, WithoutTrustedSignersNothingIsTrusted) {
  auto repo = Repo(true, false);
  for (const auto& [name, trusted] : Trust(repo->GetPackages())) EXPECT_FALSE(trusted) << name;
  EXPECT_EQ(repo->GetPackagesDoc()->Count(), 0u);
  EXPECT_EQ(Repo(false, false)->GetPackages()->Length(), 0u);
}

TEST_F(RepoIndex, AStoreFromTheEventIsUsedAlone) {
  // No store: the index is unfiltered and unmarked.
  auto repo = Repo(false, false);
  repo->SetOnGetSignersCAStore([] { return crypto::X509StorePtr(); });
  SuperObjectPtr packages = repo->GetPackages();
  ASSERT_EQ(packages->Length(), kIndex.size());
  EXPECT_FALSE(packages->Item(0)->HasMember("trusted_signer"));
  EXPECT_EQ(repo->GetPackagesDoc()->Count(), kIndex.size());

  // A store that trusts only the other root: the shipped certificates are not consulted.
  auto strangers = Repo(false, false);
  strangers->SetOnGetSignersCAStore([] {
    auto store = std::make_shared<crypto::X509Store>();
    store->AddPem(ReadFile(Pki("other_root.crt")), true, false);
    store->AddPem(ReadFile(Pki("stranger.crt")), false, false);
    return store;
  });
  EXPECT_EQ(Trust(strangers->GetPackages()), (std::map<std::string, bool>{{"epsilon", true}, {"eta", true}}));
  EXPECT_EQ(Names(*strangers->GetPackagesDoc()), (std::vector<std::string>{"epsilon", "eta"}));
}

TEST_F(RepoIndex, ControlSignatureMode) {
  std::string good = Record("alpha", "1.0-1", "code_signing") + "\n\n" + Record("theta", "2.0-1", "leaf");
  std::string tampered = Record("beta", "1.0-1", "code_signing");
  tampered.replace(tampered.find("the beta tool"), 13, "the evil tool");
  std::string unsigned_ = Record("gamma", "1.0-1", "");
  auto repo = Repo(false);
  repo->SetCheckControlSignature(true);

  WriteIndex(good + "\n\n" + tampered);
  EXPECT_EQ(Trust(repo->GetPackages()), (std::map<std::string, bool>{{"alpha", true}, {"theta", true}}));
  EXPECT_THROW(repo->ReadAndParsePackagesIndexDoc(), SSLVerifyException);
  WriteIndex(good);
  EXPECT_EQ(Names(*repo->GetPackagesDoc()), (std::vector<std::string>{"alpha", "theta"}));

  // An unsigned entry ends either parse; the index loaded before stays whole.
  WriteIndex(good + "\n\n" + unsigned_);
  EXPECT_THROW(repo->ReadAndParsePackagesIndex(), EPelkNotSigned);
  EXPECT_THROW(repo->ReadAndParsePackagesIndexDoc(), EPelkNotSigned);
  EXPECT_EQ(repo->GetPackages()->Length(), 2u);
  EXPECT_EQ(repo->GetPackagesDoc()->Count(), 2u);

  auto noChecker = Repo(false);
  noChecker->SetCheckControlSignature(true);
  noChecker->SetOnGetSignatureChecker([] { return std::shared_ptr<crypto::PelkSignatureChecker>(); });
  EXPECT_THROW(noChecker->GetPackages(), EPelkMissingCertificate);
}

TEST_F(RepoIndex, HandedOutIndexesOutliveACacheClearAndProgressIsReported) {
  std::string index;
  for (int i = 0; i < 450; ++i) index += Record("pkg" + std::to_string(i), "1.0-1", i % 2 ? "code_signing" : "leaf") + "\n\n";
  WriteIndex(index);
  auto repo = Repo(false);
  RecordingNotification progress;
  repo->SetProgress(std::shared_ptr<ProgressNotifications>(&progress, [](ProgressNotifications*) {}));
  SuperObjectPtr packages = repo->GetPackages();
  PelkRepoDocPtr doc = repo->GetPackagesDoc();
  EXPECT_EQ(progress.titles, (std::vector<std::string>{"", "Parsing Packages index"}));
  EXPECT_GE(progress.finished, 2);
  EXPECT_GE(progress.steps, 3);  // the filtering message, then entries 200 and 400
  repo->ClearIndexCache();
  EXPECT_EQ(packages->Length(), 450u);
  EXPECT_EQ(doc->Count(), 450u);
  EXPECT_NE(repo->GetPackages(), packages);

  // A cancelled read keeps what was loaded.
  progress.canceled = true;
  SuperObjectPtr loaded = repo->GetPackages();
  EXPECT_THROW(repo->ReadAndParsePackagesIndex(), EPelkUserCanceled);
  progress.canceled = false;
  EXPECT_EQ(repo->GetPackages(), loaded);
}

TEST_F(RepoIndex, ASetDocumentIsCopiedAndAnEqualOneKeepsTheMaps) {
  auto repo = Repo(true);
  PelkRepoDocPtr loaded = repo->GetPackagesDoc();
  PelkRepoDocPtr byName = repo->GetPackagesByName();
  repo->SetPackagesDoc(std::make_shared<JsonDoc>(*loaded));
  EXPECT_EQ(repo->GetPackagesByName(), byName);

  // Later changes to the caller's document do not reach the index.
  auto mine = std::make_shared<JsonDoc>(JsonDoc::NewArray());
  mine->Add(loaded->Value(0));
  repo->SetPackagesDoc(mine);
  mine->Add(loaded->Value(1));
  EXPECT_EQ(Names(*repo->GetPackagesDoc()), (std::vector<std::string>{"alpha"}));
  EXPECT_NE(repo->GetPackagesByName(), byName);
  EXPECT_EQ(repo->GetPackagesByName()->Count(), 1u);

  // None empties the index, which the next read loads again.
  repo->SetPackagesDoc(nullptr);
  EXPECT_EQ(Names(*repo->GetPackagesDoc()), Names(*loaded));
}

TEST_F(RepoIndex, EmptyOrMissingIndexIsEmpty) {
  WriteIndex("");
  EXPECT_EQ(Repo(true)->GetPackages()->Length(), 0u);
  fs::remove(root / ".PackagesContent/Packages");
  auto repo = Repo(true);
  repo->ReadAndParsePackagesIndex();
  EXPECT_EQ(repo->GetPackages()->Length(), 0u);
}

// apt's own reader of control records reads the index as we do.
TEST_F(RepoIndex, AptTagFileReadsTheSameRecords) {
  std::string index = ReadFile(root / ".PackagesContent/Packages");
  index += "Package: multi\nDescription: first line\n continued line\n .\n last\nVersion: 3\n";
  WriteIndex(index);
  std::string oracle = RunPython(R"(
import apt_pkg, json, sys
apt_pkg.init_system()
out = []
with apt_pkg.TagFile(sys.argv[1]) as records:
    for record in records:
        # apt keeps the blanks of the padded keys in the names it lists; continuation lines keep
        # their leading blank, which the index reader drops.
        # Sizes that are not integers are left out of the index.
        fields = {key.strip().lower(): record.get(key.strip()).replace("\n ", "\n") for key in record.keys()}
        out.append({key: value for key, value in fields.items()
                    if key not in ("size", "installed_size") or value.isdigit()})
print(json.dumps(out, sort_keys=True))
)", Quote(root / ".PackagesContent/Packages"));
  std::string ours = "[";
  auto repo = Repo(true);
  repo->SetOnGetSignersCAStore([] { return crypto::X509StorePtr(); });
  for (const Variant& entry : repo->GetPackagesDoc()->Values()) {
    JsonDoc record = JsonDoc::NewObject();
    std::vector<std::string> names = entry.Doc().Names();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      if (name[0] != '_') record.AddMember(LowerAscii(name), Variant::Text(entry.Doc().Find(name)->ToText()));
    ours += (ours.size() > 1 ? ", " : "") + record.ToJson();
  }
  ours += "]";
  // Compare parsed values, not layouts.
  EXPECT_EQ(RunPython("import json, sys\nprint(json.dumps(json.loads(sys.argv[1]), sort_keys=True))", Quote(ours)),
            oracle);
}

}  // namespace
}  // namespace rz::packages
