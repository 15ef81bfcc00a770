// Signed packages verified by our checker: our own signatures, the reference's, and every kind of
// tampering the checker must catch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "common/files.h"
#include "crypto/certificate_chain.h"
#include "crypto/crypt_cert.h"
#include "crypto/digest.h"
#include "packages/manifest.h"
#include "packages/package.h"
#include "packages/zip_archive.h"
#include "support/file_size_limit.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// Trusts the test root; the intermediate and the signers' certificates are there to build chains
// with (a signed control names its signer by fingerprint).
crypto::PelkSignatureChecker Checker(const std::string& root = "root") {
  auto store = std::make_shared<crypto::X509Store>();
  store->AddPem(ReadFile(Pki(root + ".crt")), true, false);
  for (const char* name : {"intermediate", "code_signing", "leaf"}) store->AddPem(ReadFile(Pki(std::string(name) + ".crt")), false, false);
  return crypto::PelkSignatureChecker(store);
}

// A package file with a script, built and signed by us with the code-signing certificate.
std::string SignedPackage(const ScratchDir& dir, const std::string& signerName = "code_signing") {
  std::string src = dir / "src";
  PelkPackage::Create("abc-tool", "1.2-3", "base")->SaveControlToPath(src + "/", true);
  WriteFile(src + "/setup.py", "print('setup')\n");
  WriteFile(src + "/data/payload.bin", std::string(10000, 'p'));
  fs::create_directories(src + "/empty");
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  std::string path = p->BuildPackage(dir.Path(), {}, {});
  PelkPackagePtr file = PelkPackage::Create();
  file->ReadControlFromPath(path, false, false);
  file->SignPackage(SignerOf(signerName), false, {}, {});
  return file->GetLocalPath();
}

// The reference builds <dir>/src into <dir>/p.pelk and signs it with the named certificate.
void ReferenceSign(const std::string& dir, const std::string& signerName) {
  RunPython(R"(
import sys
sys.path.insert(0, sys.argv[4])
import package_reference as ref
from cryptography.hazmat.primitives import serialization
pki, name = sys.argv[2], sys.argv[3]
key = serialization.load_pem_private_key(open(f'{pki}/{name}.key', 'rb').read(), None)
ref.build(sys.argv[1] + '/src', sys.argv[1] + '/p.pelk')
ref.sign_archive(sys.argv[1] + '/p.pelk', key, open(f'{pki}/{name}.crt', 'rb').read())
)",
            Quote(dir) + " " + Quote(PkiFolder()) + " " + signerName + " " + Quote(RZ_SOURCE_DIR "/tests/python"));
}

PelkPackagePtr Unzipped(const std::string& path, const std::string& target, crypto::PelkSignatureChecker* checker) {
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(path, false, false);
  p->UnzipPackage(target, checker);
  return p;
}

TEST(PackageSignature, OurSignedPackageVerifies) {
  ScratchDir dir;
  std::string path = SignedPackage(dir);
  crypto::PelkSignatureChecker checker = Checker();
  PelkPackagePtr p = Unzipped(path, dir / "out", &checker);
  std::string fingerprint = ReadFile(Pki("code_signing.sha256"));
  EXPECT_EQ(p->CheckPackageSignature(checker, false, false), fingerprint);
  EXPECT_EQ(p->GetSignerFingerprint(), fingerprint);
  EXPECT_EQ(p->CheckControlSignature(&checker, false), fingerprint);
  EXPECT_TRUE(fs::is_directory(dir / "out/empty"));

  PelkPackagePtr unsigned_ = PelkPackage::Create("x", "1", "base");
  try {
    unsigned_->CheckControlSignature(&checker, false);
    ADD_FAILURE();
  } catch (const EPelkNotSigned& e) {
    EXPECT_STREQ(e.what(), "Package control x(=1) on repo  is not signed");
  }
  EXPECT_THROW(p->CheckControlSignature(nullptr, false), EPelkMissingCertificate);
  p->SetDescription("changed after signing");
  EXPECT_THROW(p->CheckControlSignature(&checker, false), SSLVerifyException);
}

// Each case changes the signed package file in the way its name says.
struct Tamper {
  const char* name;
  const char* script;  // Python, with z the archive opened for appending and path its file
  const char* message;
};

TEST(PackageSignature, TamperingIsCaught) {
  const Tamper cases[] = {
      {"one byte of the payload", "rewrite(path, 'data/payload.bin', b'q' + open_entry(path, 'data/payload.bin')[1:])",
       "Error in package abc-tool(=1.2-3) in "},
      {"an added entry", "z = zipfile.ZipFile(path, 'a'); z.writestr('added.txt', 'x'); z.close()",
       "Error in package abc-tool(=1.2-3) in "},
      {"a replaced certificate",
       "rewrite(path, 'PELK/certificate.crt', open(sys.argv[2] + '/leaf.crt', 'rb').read())",
       "CheckPackageSignature failed for abc-tool(=1.2-3). Signer Pelk Code Signer\r\nSignature can not be checked"},
      {"a changed manifest", "rewrite(path, 'PELK/manifest.sha256', b'[]')",
       "CheckPackageSignature failed for abc-tool(=1.2-3)"},
      {"a changed control", "rewrite(path, 'PELK/control', open_entry(path, 'PELK/control') + b'\\nextra: 1')",
       "Error in package abc-tool(=1.2-3) in "},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = SignedPackage(dir);
    RunPython(std::string(R"(
import sys, zipfile
path = sys.argv[1]
def open_entry(path, name):
    return zipfile.ZipFile(path).read(name)
def rewrite(path, name, data):
    old = zipfile.ZipFile(path)
    items = [(i, old.read(i)) for i in old.infolist()]
    old.close()
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for info, content in items:
            z.writestr(info, data if info.filename == name else content)
)") + c.script + "\n",
              Quote(path) + " " + Quote(PkiFolder()));
    crypto::PelkSignatureChecker checker = Checker();
    try {
      Unzipped(path, dir / "out", &checker);
      ADD_FAILURE() << "verified";
    } catch (const EPelkException& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, strlen(c.message)), c.message) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out")) << "an unpacked folder was left";
  }
}

TEST(PackageSignature, UntrustedSignerAndScriptsWithoutCodeSigning) {
  ScratchDir dir;
  crypto::PelkSignatureChecker otherRoot = Checker("other_root");
  std::string path = SignedPackage(dir);
  try {
    Unzipped(path, dir / "out", &otherRoot);
    ADD_FAILURE();
  } catch (const EPelkBadSignature& e) {
    EXPECT_NE(std::string(e.what()).find("Signature can not be checked with any of certificates:\r\n"),
              std::string::npos);
  }

  // The reference signs a package with a script using a certificate without code signing.
  ScratchDir other;
  WriteFile(other / "src/PELK/control", "package: abc\nversion: 1\n");
  WriteFile(other / "src/setup.py", "print()\n");
  ReferenceSign(other.Path(), "leaf");
  crypto::PelkSignatureChecker checker = Checker();
  try {
    Unzipped(other / "p.pelk", other / "out", &checker);
    ADD_FAILURE();
  } catch (const EPelkBadSignature& e) {
    std::string text = e.what();
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "Package has package script but certificate is not a code signing");
  }
}

// An unsigned package built by us, with entries added by Python's zipfile under the given names.
std::string PackageWithEntries(const ScratchDir& dir, const std::vector<std::string>& names) {
  std::string src = dir / "src";
  PelkPackage::Create("abc-tool", "1.2-3", "base")->SaveControlToPath(src + "/", true);
  WriteFile(src + "/data/payload.bin", std::string(1000, 'p'));
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  std::string path = p->BuildPackage(dir.Path(), {}, {});
  std::string args = Quote(path);
  for (const std::string& name : names) args += " " + Quote(name);
  RunPython("import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'a') as z:\n"
            "    for name in sys.argv[2:]: z.writestr(name, 'added ' + name)\n",
            args);
  return path;
}

TEST(PackageSignature, WhatSigningDropsIsWhatTheManifestLeavesOut) {
  // Names that differ from an exclusion or a PELK file only by case go from the archive and the
  // manifest alike, so the signed package verifies.
  ScratchDir dir;
  std::string path = PackageWithEntries(dir, {".GIT", "PELK/Signature.sha256", ".git/config"});
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(path, false, false);
  p->SignPackage(SignerOf("code_signing"), false, {}, {});
  crypto::PelkSignatureChecker checker = Checker();
  PelkPackagePtr unzipped = Unzipped(p->GetLocalPath(), dir / "out", &checker);
  EXPECT_FALSE(fs::exists(dir / "out/.GIT"));
  EXPECT_FALSE(fs::exists(dir / "out/pelk"));
  EXPECT_EQ(ReadFile(dir / "out/.git/config"), "added .git/config");
}

TEST(PackageSignature, SigningRefusesWhatCouldNeverVerify) {
  struct Case {
    const char* entry;
    const char* message;  // the start of the error
  } cases[] = {
      {"./setup.py", "Certificate "},        // the setup script once unpacked
      {"data//update_package.py", nullptr},  // no script: a payload file, signed
      {"../evil.txt", "Unsafe filename ../evil.txt"},
      {"data/./payload.bin", "Duplicate filename data/./payload.bin"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string path = PackageWithEntries(dir, {c.entry});
    PelkPackagePtr p = PelkPackage::Create();
    p->ReadControlFromPath(path, false, false);
    try {
      p->SignPackage(SignerOf("leaf"), false, {}, {});
      EXPECT_EQ(c.message, nullptr) << c.entry << ": signed";
    } catch (const EPelkException& e) {
      ASSERT_NE(c.message, nullptr) << c.entry << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

// The package file of PackageWithEntries rewritten with `first` as its first entry.
std::string PackageWithFirstEntry(const ScratchDir& dir, const std::string& first) {
  std::string path = PackageWithEntries(dir, {});
  RunPython(R"(
import sys, zipfile
old = zipfile.ZipFile(sys.argv[1])
items = [(i, old.read(i)) for i in old.infolist()]
old.close()
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(sys.argv[2], 'package: another\nversion: 9\n')
    for info, content in items:
        z.writestr(info, content)
)",
            Quote(path) + " " + Quote(first));
  return path;
}

TEST(PackageSignature, NamesDifferingOnlyByCaseAreRefusedOnEveryRoute) {
  // Another package's control before or after the real one, and payload files.
  struct Case {
    std::string name;
    std::function<std::string(const ScratchDir&)> make;
  };
  const Case cases[] = {
      {"control first", [](const ScratchDir& dir) { return PackageWithFirstEntry(dir, "pelk/Control"); }},
      {"control after", [](const ScratchDir& dir) { return PackageWithEntries(dir, {"pelk/Control"}); }},
      {"payload", [](const ScratchDir& dir) { return PackageWithEntries(dir, {"Data/Payload.bin"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = c.make(dir);
    // Reading the control cannot pick one of the two.
    if (c.name != "payload") {
      EXPECT_THROW(PelkPackage::Create()->ReadControlFromPath(path, false, false), EPelkException);
    }
    PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.2-3", "base");
    p->SetLocalPath(path);
    try {
      p->SignPackage(SignerOf("code_signing"), false, {}, {});
      ADD_FAILURE() << "signed";
    } catch (const EPelkCorruptedFiles& e) {
      EXPECT_NE(std::string(e.what()).find("differ only by case"), std::string::npos) << e.what();
    }
    try {
      p->UnzipPackage(dir / "out", nullptr);
      ADD_FAILURE() << "unpacked";
    } catch (const EPelkCorruptedFiles& e) {
      EXPECT_NE(std::string(e.what()).find("differ only by case"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // A verified folder whose manifest lists two such paths.
  ScratchDir dir;
  crypto::PelkSignatureChecker checker = Checker();
  PelkPackagePtr p = Unzipped(SignedPackage(dir), dir / "out", &checker);
  std::string manifest = ReadFile(dir / "out/PELK/manifest.sha256");
  WriteFile(dir / "out/DATA/payload.bin", std::string(10000, 'p'));
  manifest.insert(1, "[\"DATA/payload.bin\",\"" + crypto::Sha256Hex(std::string(10000, 'p')) + "\"],");
  WriteFile(dir / "out/PELK/manifest.sha256", manifest);
  try {
    p->CheckPackageSignature(checker, false, false);
    ADD_FAILURE() << "verified";
  } catch (const EPelkBadSignature& e) {
    EXPECT_NE(std::string(e.what()).find("which differ only by case"), std::string::npos) << e.what();
  }
}

// A package file written by Python's zipfile with the given entries, each holding its own name,
// and the control stored under `controlName`.
std::string ArchiveWithNames(const ScratchDir& dir, const std::string& controlName, const std::vector<std::string>& names) {
  std::string path = dir / "abc.pelk", args = Quote(dir / "abc.pelk") + " " + Quote(controlName);
  for (const std::string& name : names) args += " " + Quote(name);
  RunPython("import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    z.writestr(sys.argv[2], 'package: abc-tool\\nversion: 1.2-3\\narchitecture: all\\n')\n"
            "    for name in sys.argv[3:]: z.writestr(name, 'entry ' + name)\n",
            args);
  return path;
}

TEST(PackageSignature, AnEntryIsKnownByTheNameItIsUnpackedTo) {
  // Stored names that unpack elsewhere than they read: the control is found, signing replaces
  // the PELK files under any spelling, and the manifest lists the names the folder then holds.
  const std::vector<std::string> payload = {"sub\\a.txt", "data//b.txt", "./c.txt", "./PELK/signature.sha256"};
  for (const char* control : {"./PELK/control", "PELK\\control", "PELK//control", "PELK/./control"}) {
    SCOPED_TRACE(control);
    ScratchDir dir;
    std::string path = ArchiveWithNames(dir, control, payload);
    PelkPackagePtr p = PelkPackage::Create();
    ASSERT_TRUE(p->ReadControlFromPath(path, false, false));
    EXPECT_EQ(p->GetPackage(), "abc-tool");
    p->SignPackage(SignerOf("code_signing"), false, {}, {});
    crypto::PelkSignatureChecker checker = Checker();
    Unzipped(p->GetLocalPath(), dir / "out", &checker);
    EXPECT_EQ(ReadFile(dir / "out/sub/a.txt"), "entry sub\\a.txt");
    EXPECT_EQ(ReadFile(dir / "out/PELK/control"), p->GetControlText());
    EXPECT_EQ(ReadFile(dir / "out/PELK/manifest.sha256").find("./"), std::string::npos);

    // A control saved into the archive replaces the one stored under another spelling.
    ScratchDir again;
    std::string saved = ArchiveWithNames(again, control, {});
    PelkPackagePtr edited = PelkPackage::Create();
    edited->ReadControlFromPath(saved, false, false);
    edited->SetDescription("edited");
    edited->SaveControlToPath(saved, true);
    EXPECT_EQ(Unzipped(saved, again / "out", nullptr)->GetDescription(), "edited");
  }

  // The reference signs the stored names as they are: the folder unpacked from its package
  // verifies all the same, and so does the package once its script is changed and re-signed.
  ScratchDir dir;
  WriteFile(dir / "src/PELK/control", "package: ref-pkg\nversion: 2.0\n");
  RunPython(R"(
import sys, zipfile
sys.path.insert(0, sys.argv[3])
import package_reference as ref
from cryptography.hazmat.primitives import serialization
key = serialization.load_pem_private_key(open(sys.argv[2] + '/code_signing.key', 'rb').read(), None)
ref.build(sys.argv[1] + '/src', sys.argv[1] + '/p.pelk')
with zipfile.ZipFile(sys.argv[1] + '/p.pelk', 'a') as z:
    z.writestr('./extra.txt', 'extra')
    z.writestr('sub\\b.txt', 'b')
    z.writestr('./setup.py', 'print()')
ref.sign_archive(sys.argv[1] + '/p.pelk', key, open(sys.argv[2] + '/code_signing.crt', 'rb').read())
)",
            Quote(dir.Path()) + " " + Quote(PkiFolder()) + " " + Quote(RZ_SOURCE_DIR "/tests/python"));
  crypto::PelkSignatureChecker checker = Checker();
  EXPECT_NO_THROW(Unzipped(dir / "p.pelk", dir / "out", &checker));

  PelkPackagePtr full = PelkPackage::Create();
  full->ReadControlFromPath(dir / "p.pelk", false, false);
  WriteFile(dir / "stripped.pelk", full->GetStrippedPackage());
  PelkPackagePtr light = Unzipped(dir / "stripped.pelk", dir / "light", nullptr);
  WriteFile(dir / "light/setup.py", "print('new setup')\n");
  light->ResignStrippedPackage(SignerOf("code_signing"), {}, {}, true);
  PelkPackagePtr repacked = PelkPackage::Create();
  repacked->ReadControlFromPath(dir / "light", false, false);
  PelkPackagePtr target = Unzipped(dir / "p.pelk", dir / "full", nullptr);
  target->MergeStrippedPackageFile(repacked->BuildPackage(dir / "light", {}, {}));
  EXPECT_EQ(ReadFile(dir / "full/setup.py"), "print('new setup')\n");
  EXPECT_EQ(target->CheckPackageSignature(checker, false, false), ReadFile(Pki("code_signing.sha256")));
}

TEST(PackageSignature, ASourcesFolderIsSignedOnlyWhenItsBuiltPackageVerifies) {
  struct Case {
    const char* extra;    // a file added to the sources folder
    const char* refusal;  // in the error, or null when the folder is signed
  } cases[] = {
      {"pelk/Control", "differ only by case"}, {"PELK/Manifest.SHA256", "differ only by case"},
      {"PELK/CONTROL", "differ only by case"}, {"data/A.txt", "differ only by case"},
      {"PELK/notes.txt", nullptr},
      // Names that unpack to another file's, or that unpacking refuses.
      {"data\\a.txt", "Duplicate filename data\\a.txt"}, {"PELK\\manifest.sha256", "Duplicate filename"},
      {"x:y.txt", "Unsafe filename x:y.txt"}, {"data\\c.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ScratchDir dir;
    std::string src = dir / "src";
    PelkPackage::Create("abc-tool", "1.2-3", "base")->SaveControlToPath(src + "/", true);
    WriteFile(src + "/data/a.txt", "a");
    WriteFile(src + "/" + c.extra, "package: another\nversion: 9\n");
    PelkPackagePtr p = PelkPackage::Create();
    p->ReadControlFromPath(src, false, false);
    try {
      p->SignPackage(SignerOf("code_signing"), false, {}, {});
      EXPECT_EQ(c.refusal, nullptr) << "signed";
    } catch (const EPelkCorruptedFiles& e) {
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      continue;
    }
    std::string path = p->BuildPackage(dir.Path(), {}, {});
    crypto::PelkSignatureChecker checker = Checker();
    EXPECT_NO_THROW(Unzipped(path, dir / "out", &checker));
  }
}

TEST(PackageSignature, SigningThroughALinkSignsTheFileAndKeepsTheLink) {
  ScratchDir dir;
  std::string path = PackageWithEntries(dir, {});
  fs::create_directories(dir / "links");
  fs::create_symlink(path, dir / "links/abc.pelk");
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(dir / "links/abc.pelk", false, false);
  p->SignPackage(SignerOf("code_signing"), false, {}, {});
  EXPECT_TRUE(fs::is_symlink(dir / "links/abc.pelk"));
  EXPECT_EQ(fs::read_symlink(dir / "links/abc.pelk"), path);
  EXPECT_EQ(p->GetSize(), static_cast<int64_t>(fs::file_size(path)));
  crypto::PelkSignatureChecker checker = Checker();
  Unzipped(path, dir / "out", &checker);
}

// Every file of the folder, relative name to content.
std::map<std::string, std::string> FolderContent(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<folder>";
  return files;
}

TEST(PackageSignature, WritesIntoASourcesFolderNeverGoThroughALinkedPelkFolder) {
  // PELK is a link to another package's signed PELK folder: each route that writes or deletes
  // its files is refused and leaves that folder as it was.
  const std::pair<const char*, std::function<void(PelkPackage&)>> routes[] = {
      {"re-sign", [](PelkPackage& p) { p.ResignStrippedPackage(SignerOf("code_signing"), {}, {}, false); }},
      {"sign", [](PelkPackage& p) { p.SignPackage(SignerOf("code_signing"), false, {}, {}); }},
      {"save control",
       [](PelkPackage& p) {
         p.SetDescription("changed");
         p.SaveControlToPath("", true);
       }},
      {"remove signature", [](PelkPackage& p) { p.RemoveSignature(); }},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    PelkPackagePtr p = Unzipped(SignedPackage(dir), dir / "out", nullptr);
    p->SetLocalPath("");
    fs::rename(dir / "out/PELK", dir / "other");
    fs::create_directory_symlink(dir / "other", dir / "out/PELK");
    const std::map<std::string, std::string> before = FolderContent(dir / "other");
    EXPECT_THROW(route(*p), EPelkException);
    EXPECT_EQ(FolderContent(dir / "other"), before);
  }
}

TEST(PackageSignature, AFailedSigningLeavesTheSourcesFolderAsItWas) {
  // A signed sources folder, made ready to fail by `prepare`, then signed or re-signed by `sign`:
  // it raises, and the folder keeps every byte of its former signature.
  struct Case {
    const char* name;
    std::function<void(PelkPackage&, const std::string& folder)> prepare;
    std::function<void(PelkPackage&)> sign;
  } cases[] = {
      {"re-signing a changed script without code signing",
       [](PelkPackage&, const std::string& folder) { WriteFile(folder + "/setup.py", "print('changed')\n"); },
       [](PelkPackage& p) { p.ResignStrippedPackage(SignerOf("leaf"), {}, {}, true); }},
      {"re-signing without a manifest",
       [](PelkPackage&, const std::string& folder) { fs::remove(folder + "/PELK/manifest.sha256"); },
       [](PelkPackage& p) { p.ResignStrippedPackage(SignerOf("code_signing"), {}, {}, false); }},
      {"signing when the manifest cannot be written whole",
       [](PelkPackage& p, const std::string& folder) {
         for (int i = 0; i < 400; ++i) WriteFile(folder + "/data/many/" + std::to_string(i) + ".txt", "x");
         p.SignPackage(SignerOf("code_signing"), false, {}, {});
       },
       [](PelkPackage& p) {
         // Files may grow to half the manifest of 400 lines: the control and the certificate fit.
         const std::string& folder = p.GetSourcesPath();
         rlim_t most = fs::file_size(folder + "/PELK/manifest.sha256") / 2;
         ASSERT_LT(fs::file_size(folder + "/PELK/certificate.crt"), most);
         ASSERT_LT(fs::file_size(folder + "/PELK/control"), most);
         test::FileSizeLimit limit(most);
         p.SignPackage(SignerOf("code_signing"), false, {}, {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string folder = dir / "out";
    PelkPackagePtr p = Unzipped(SignedPackage(dir), folder, nullptr);
    p->SetLocalPath("");
    c.prepare(*p, folder);
    const std::map<std::string, std::string> before = FolderContent(folder);
    EXPECT_THROW(c.sign(*p), EPelkException);
    EXPECT_EQ(FolderContent(folder), before);
  }
}

// Leaves what a writer killed between its flush and its rename leaves: its new file beside rel.
void KilledWriter(const std::string& root, const std::string& rel) {
  pid_t child = fork();
  if (child == 0) {
    AtomicFileWriter writer(root, rel);
    writer.Write("a killed writer's new " + rel);
    writer.Flush();
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

// The files below root named as a writer names its new files, relative to root.
std::set<std::string> AsideFilesBelow(const std::string& root) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (IsAsideFileName(entry.path().filename().string())) found.insert(fs::relative(entry.path(), root).string());
  return found;
}

TEST(PackageSignature, NoNameLeavesAFileUnsignedOrUnchecked) {
  ScratchDir dir;
  std::string folder = dir / "out";
  PelkPackagePtr p = Unzipped(SignedPackage(dir), folder, nullptr);
  p->SetLocalPath("");
  crypto::PelkSignatureChecker checker = Checker();
  const std::string fingerprint = ReadFile(Pki("code_signing.sha256"));
  // A killed signing's new files beside two of the files it writes: the former signature fails
  // its check, closed, as it does when a signing is killed between its renames.
  for (const char* rel : {"PELK/control", "PELK/manifest.sha256"}) KilledWriter(folder, rel);
  ASSERT_EQ(AsideFilesBelow(folder).size(), 2u);
  EXPECT_THROW(p->CheckPackageSignature(checker, false, false), EPelkException);
  // The host's own files of that shape, beside a payload file and in PELK among the signature's
  // files, are the folder's like any other.
  const std::string hosts[] = {"data/.report.0123456789ab.tmp", "PELK/.icon.png.0123456789ab.tmp"};
  for (const std::string& rel : hosts) WriteFile(folder + "/" + rel, "the host's " + rel);
  // The next signing takes away what its own writers left, and signs the host's files.
  p->SignPackage(SignerOf("code_signing"), false, {}, {});
  EXPECT_EQ(AsideFilesBelow(folder), std::set<std::string>(std::begin(hosts), std::end(hosts)));
  std::set<std::string> listed;
  for (const ManifestLine& line : ReadSourcesManifest(folder)) listed.insert(line.path);
  for (const std::string& rel : hosts) EXPECT_TRUE(listed.count(rel)) << rel;
  EXPECT_EQ(p->CheckPackageSignature(checker, false, false), fingerprint);
  // A package built from the folder carries them, and verifies once unpacked.
  fs::create_directories(dir / "built");
  std::string built = p->BuildPackage(dir / "built", {}, {});
  ZipReader zip = ZipReader::OpenFile(built);
  for (const std::string& rel : hosts) EXPECT_GE(zip.Locate(rel), 0) << rel;
  Unzipped(built, dir / "again", &checker);
  // One added after the signing is extra.
  WriteFile(folder + "/data/.added.0123456789ab.tmp", "added");
  EXPECT_THROW(p->CheckPackageSignature(checker, false, false), EPelkException);
}

TEST(PackageUnzip, AFailedUnpackIntoAnExistingFolderLeavesItAsItWas) {
  ScratchDir dir;
  std::string signedPath = SignedPackage(dir);
  // The caller's files share names with entries of the package; "zzz" is a file where the second
  // package has a folder, so its unpack fails while moving in, after replacing others.
  std::string target = dir / "target";
  WriteFile(target + "/setup.py", "the caller's own setup.py");
  WriteFile(target + "/data/payload.bin", "the caller's payload");
  WriteFile(target + "/PELK/control", "the caller's control");
  WriteFile(target + "/zzz", "the caller's zzz");
  WriteFile(target + "/mine.txt", "unrelated");
  const std::map<std::string, std::string> before = FolderContent(target);

  ScratchDir other;
  std::string conflicting = PackageWithEntries(other, {"zzz/inner.txt"});
  crypto::PelkSignatureChecker otherRoot = Checker("other_root");
  struct Case {
    std::string package;
    crypto::PelkSignatureChecker* checker;
  } cases[] = {{signedPath, &otherRoot}, {conflicting, nullptr}};
  for (const Case& c : cases) {
    EXPECT_THROW(Unzipped(c.package, target, c.checker), EPelkException) << c.package;
    EXPECT_EQ(FolderContent(target), before) << c.package;
  }
  int left = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) left += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(left, 0) << "a staging folder was left behind";

  // The same unpack that succeeds replaces the same-named files and keeps the others.
  crypto::PelkSignatureChecker checker = Checker();
  fs::remove(target + "/zzz");
  Unzipped(signedPath, target, &checker);
  EXPECT_EQ(ReadFile(target + "/setup.py"), "print('setup')\n");
  EXPECT_EQ(ReadFile(target + "/mine.txt"), "unrelated");
}

TEST(PackageSignature, ReferenceSignedPackageVerifiesWithOurChecker) {
  ScratchDir dir;
  WriteFile(dir / "src/PELK/control", "package: ref-pkg\nversion: 2.0\n");
  WriteFile(dir / "src/data/é.bin", std::string(5000, 'x'));
  WriteFile(dir / "src/setup.py", "print()\n");
  ReferenceSign(dir.Path(), "code_signing");
  crypto::PelkSignatureChecker checker = Checker();
  PelkPackagePtr p = Unzipped(dir / "p.pelk", dir / "out", &checker);
  EXPECT_EQ(p->CheckPackageSignature(checker, false, false), ReadFile(Pki("code_signing.sha256")));
}

TEST(PackageSignature, ResignedStrippedPackageMergesBackAndVerifies) {
  ScratchDir dir;
  std::string path = SignedPackage(dir);
  PelkPackagePtr full = PelkPackage::Create();
  full->ReadControlFromPath(path, false, false);
  std::string stripped = full->GetStrippedPackage();
  WriteFile(dir / "stripped.pelk", stripped);

  // The stripped package is unpacked, its script changed and re-signed, then merged back.
  PelkPackagePtr light = PelkPackage::Create();
  light->ReadControlFromPath(dir / "stripped.pelk", false, false);
  light->UnzipPackage(dir / "light");
  WriteFile(dir / "light/setup.py", "print('new setup')\n");
  EXPECT_THROW(light->ResignStrippedPackage(SignerOf("leaf"), {}, {}, true), EPelkPackageSignError);
  light->ResignStrippedPackage(SignerOf("code_signing"), {}, {}, true);
  PelkPackagePtr repacked = PelkPackage::Create();
  repacked->ReadControlFromPath(dir / "light", false, false);
  std::string resigned = repacked->BuildPackage(dir / "light", {}, {});

  PelkPackagePtr target = Unzipped(path, dir / "full", nullptr);
  target->MergeStrippedPackageFile(resigned);
  EXPECT_EQ(ReadFile(dir / "full/setup.py"), "print('new setup')\n");
  crypto::PelkSignatureChecker checker = Checker();
  EXPECT_EQ(target->CheckPackageSignature(checker, false, false), ReadFile(Pki("code_signing.sha256")));
}

TEST(PackageMerge, LinksInTheSourcesFolderAreNeverFollowed) {
  ScratchDir dir;
  std::string path = SignedPackage(dir);
  PelkPackagePtr full = PelkPackage::Create();
  full->ReadControlFromPath(path, false, false);
  std::string stripped = full->GetStrippedPackage();

  WriteFile(dir / "outside/keep.txt", "not the package's");
  PelkPackagePtr target = Unzipped(path, dir / "full", nullptr);
  fs::create_symlink(dir / "outside", dir / "full/ext");          // an extra link to a folder
  fs::create_symlink(dir / "outside/keep.txt", dir / "full/ln");  // an extra link to a file
  fs::remove_all(dir / "full/empty");
  fs::create_symlink(dir / "outside", dir / "full/empty");  // a listed folder replaced by a link
  EXPECT_THROW(target->MergeStrippedPackage(stripped), EPelkCorruptedFiles);
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "not the package's");
  EXPECT_TRUE(fs::is_symlink(dir / "full/ext"));  // a refused merge deletes nothing
  // Merged once the listed folder is one again: the extra links go themselves, not what they name.
  fs::remove(dir / "full/empty");
  fs::create_directory(dir / "full/empty");
  target->MergeStrippedPackage(stripped);
  EXPECT_EQ(ReadFile(dir / "outside/keep.txt"), "not the package's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "full/ext")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "full/ln")));
}

TEST(PackageMerge, AMergeThatFailsLeavesTheFolderAsItWas) {
  // A sources folder whose setup.py the merge would replace and whose extra file it would delete,
  // made to fail by `fault` or by a disk that fills up while the stripped files are unpacked.
  ScratchDir dir;
  std::string path = SignedPackage(dir);
  PelkPackagePtr full = PelkPackage::Create();
  full->ReadControlFromPath(path, false, false);
  const std::string stripped = full->GetStrippedPackage();
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> fault;
    rlim_t sizeLimit;  // 0: none
  };
  const Case cases[] = {
      {"a payload file that differs", [](const std::string& root) { WriteFile(root + "/data/payload.bin", "x"); }, 0},
      {"a file where a listed folder goes",
       [](const std::string& root) {
         fs::remove(root + "/empty");
         WriteFile(root + "/empty", "in the way");
       },
       0},
      {"a full disk", [](const std::string&) {}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir / "full";
    fs::remove_all(root);
    PelkPackagePtr target = Unzipped(path, root, nullptr);
    WriteFile(root + "/setup.py", "print('edited here')\n");
    WriteFile(root + "/extra.txt", "not listed");
    c.fault(root);
    const std::map<std::string, std::string> before = FolderContent(root);
    {
      std::optional<test::FileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(c.sizeLimit);
      EXPECT_THROW(target->MergeStrippedPackage(stripped), EPelkException);
    }
    EXPECT_EQ(FolderContent(root), before);
    for (const auto& entry : fs::directory_iterator(dir.Path()))
      EXPECT_NE(entry.path().filename().string()[0], '.') << "left beside it: " << entry.path();
  }
}

TEST(PackageMerge, AnUnverifiedManifestChangesNothing) {
  ScratchDir dir;
  std::string path = SignedPackage(dir);
  PelkPackagePtr full = PelkPackage::Create();
  full->ReadControlFromPath(path, false, false);
  WriteFile(dir / "stripped.pelk", full->GetStrippedPackage());
  PelkPackagePtr target = Unzipped(path, dir / "full", nullptr);
  WriteFile(dir / "full/extra.txt", "kept while the merge is refused");
  const std::map<std::string, std::string> before = FolderContent(dir / "full");

  struct Case {
    const char* name;
    const char* manifest;  // Python expression of the new manifest text, m the former one
  } cases[] = {
      {"altered", "m.replace(']]', '],[\"../escaped\",\"\"]]')"},
      {"absolute", "m.replace('[[', '[[\"/tmp/escaped\",\"\"],[')"},
      {"not json", "'not json'"},
  };
  for (const Case& c : cases) {
    RunPython(std::string(R"(
import sys, zipfile
src, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as z, zipfile.ZipFile(out, 'w') as w:
    for info in z.infolist():
        data = z.read(info)
        if info.filename == 'PELK/manifest.sha256':
            m = data.decode()
            data = ()") + c.manifest + R"().encode()
        w.writestr(info, data)
)",
              Quote(dir / "stripped.pelk") + " " + Quote(dir / "bad.pelk"));
    EXPECT_THROW(target->MergeStrippedPackageFile(dir / "bad.pelk"), EPelkBadSignature) << c.name;
    EXPECT_EQ(FolderContent(dir / "full"), before) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escaped")) << c.name;
  }
}

// Runs `hook` once: at the signing's own notification, or at the first progress message that
// starts with `at` (the zip write of a package file's rewrite).
class HookedNotification : public RecordingNotification {
 public:
  HookedNotification(std::string at, std::function<void()> hook) : at_(std::move(at)), hook_(std::move(hook)) {}
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view title, std::string_view message,
                                                        int64_t total, int32_t extra1, int64_t extra2) override {
    if (at_.empty()) Run();
    return RecordingNotification::NewNotification(title, message, total, extra1, extra2);
  }
  void ProgressMessage(std::string_view message, int64_t, int64_t) override {
    if (!at_.empty() && message.starts_with(at_)) Run();
  }
  bool Ran() const { return !hook_; }

 private:
  void Run() {
    if (hook_) std::exchange(hook_, nullptr)();
  }
  std::string at_;
  std::function<void()> hook_;
};

// An unsigned package file built by us from <dir>/src, with an icon.
std::string UnsignedPackageWithIcon(const ScratchDir& dir) {
  std::string src = dir / "src";
  PelkPackage::Create("abc-tool", "1.2-3", "base")->SaveControlToPath(src + "/", true);
  WriteFile(src + "/PELK/icon.png", "the former icon");
  WriteFile(src + "/data/payload.bin", std::string(10000, 'p'));
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  return p->BuildPackage(dir.Path(), {}, {});
}

TEST(PackageSignature, AFileWrittenToWhileItIsSignedIsLeftAsItsWriterLeftIt) {
  // Another program writes to the package file after the signing read it and before its rewrite
  // is put in place: the signing fails, and the file is what that program left, not a rewrite of
  // what was read (which would drop an appended entry, keep one its manifest does not list, or
  // copy entries torn by an in-place rewrite).
  // A byte of the payload's stored data, which a rewrite copies as it is.
  const std::string flipByte =
      "at = zipfile.ZipFile(path).getinfo('data/payload.bin').header_offset\n"
      "f = open(path, 'r+b'); f.seek(at + 26); at += 30 + sum(struct.unpack('<HH', f.read(4)))\n"
      "f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 1])); f.close()\n";
  struct Case {
    const char* name;
    std::string script;  // Python, with path the package file and other a smaller archive
  } cases[] = {
      {"an entry appended by zipfile", "z = zipfile.ZipFile(path, 'a'); z.writestr('host.txt', 'x'); z.close()"},
      {"a byte rewritten in place", flipByte},
      {"a byte rewritten, its modification time put back",
       "st = os.stat(path)\n" + flipByte + "os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))"},
      {"a smaller archive copied over it", "subprocess.run(['cp', other, path], check=True)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = UnsignedPackageWithIcon(dir);
    RunPython("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w'); z.writestr('other.txt', 'o'); z.close()",
              Quote(dir / "other.zip"));
    std::string left;
    auto hook = std::make_shared<HookedNotification>("Zip write", [&] {
      RunPython("import os, struct, subprocess, sys, zipfile\npath, other = sys.argv[1:]\n" + c.script + "\n",
                Quote(path) + " " + Quote(dir / "other.zip"));
      left = ReadFile(path);
    });
    PelkPackagePtr p = PelkPackage::Create();
    p->ReadControlFromPath(path, false, false);
    p->SetContext(hook);
    try {
      p->SignPackage(SignerOf("code_signing"), false, {}, {});
      ADD_FAILURE() << "signed";
    } catch (const EPelkException& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write zip file " + fs::canonical(path).string() +
                                           ": Cannot replace file " + fs::canonical(path).string() +
                                           ": another writer changed it since it was read");
    }
    ASSERT_TRUE(hook->Ran());
    EXPECT_TRUE(ReadFile(path) == left) << "the file is not as the other writer left it";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path())) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{fs::path(path).filename().string(), "other.zip", "src"}));
  }
}

TEST(PackageSignature, TheControlTellsTheIconHashTheManifestSigns) {
  // The icon is replaced once the signing has begun, before its files are read: the control's
  // icon_sha256sum and the manifest's line come from the same reading of it.
  const std::string icon = "the new icon";
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "package file" : "sources folder");
    ScratchDir dir;
    const std::string path = UnsignedPackageWithIcon(dir);
    const std::string target = file ? path : dir / "src";
    auto hook = std::make_shared<HookedNotification>("", [&] {
      if (!file) return WriteFile(dir / "src/PELK/icon.png", icon);
      RunPython("import sys, zipfile\n"
                "old = zipfile.ZipFile(sys.argv[1]); items = [(i, old.read(i)) for i in old.infolist()]; old.close()\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    for info, data in items:\n"
                "        z.writestr(info, sys.argv[2] if info.filename == 'PELK/icon.png' else data)\n",
                Quote(path) + " " + Quote(icon));
    });
    PelkPackagePtr p = PelkPackage::Create();
    p->ReadControlFromPath(target, false, false);
    p->SetContext(hook);
    p->SignPackage(SignerOf("code_signing"), false, {}, {});
    ASSERT_TRUE(hook->Ran());
    PelkPackagePtr signed_ = PelkPackage::Create();
    signed_->ReadControlFromPath(p->GetLocalPath().empty() ? target : p->GetLocalPath(), false, false);
    EXPECT_EQ(signed_->GetIconSha256sum(), crypto::Sha256Hex(icon));
    std::optional<Manifest> manifest =
        file ? ParseManifest(ReadZipEntryText(p->GetLocalPath(), "PELK/manifest.sha256")) : ReadSourcesManifest(target);
    ASSERT_TRUE(manifest);
    const ManifestLine line{"PELK/icon.png", crypto::Sha256Hex(icon)};
    EXPECT_EQ(std::count(manifest->begin(), manifest->end(), line), 1);
  }
}

}  // namespace
}  // namespace rz::packages
