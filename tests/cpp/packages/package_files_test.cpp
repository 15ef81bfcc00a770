// Package files on disk: control read and written, building, edits, manifests checked against
// sources folders, unpacking and stripped packages.
#include <gtest/gtest.h>

#include <regex>

#include "common/text/ascii.h"
#include "common/files.h"
#include "crypto/digest.h"
#include "packages/manifest.h"
#include "crypto/certificate_chain.h"
#include "crypto/crypt_cert.h"
#include "packages/package.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// A sources folder for package abc-tool 1.2-3 with a payload, an empty folder and a script.
std::string MakeSources(const ScratchDir& dir, const std::string& name = "abc-tool_src") {
  // Saves a control file for abc-tool 1.2-3 into a new folder, then adds a setup script, a
  // 5000-byte payload, a non-ASCII name and an empty folder.
  std::string src = dir / name;
  PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.2-3", "base");
  p->SaveControlToPath(src + "/", true);
  WriteFile(src + "/setup.py", "print('setup')\n");
  WriteFile(src + "/bin/tool.bin", std::string(5000, 'b'));
  WriteFile(src + "/doc/é.txt", "é");
  fs::create_directories(src + "/empty");
  return src;
}

std::string ControlOf(const std::string& path) {
  PelkPackagePtr p = PelkPackage::Create();
  // Not fatal, so a failed load still returns whatever control text the package holds.
  EXPECT_TRUE(p->LoadFromPath(path, false, false));
  return p->GetControlText();
}

TEST(PackageBuild, BuildsNextToTheSourcesAndRecordsTheFile) {
  ScratchDir dir;
  std::string src = MakeSources(dir);
  PelkPackagePtr p = PelkPackage::Create();
  ASSERT_TRUE(p->ReadControlFromPath(src, false, false));
  EXPECT_EQ(p->GetSourcesPath(), src);
  // An empty target puts the package beside the sources folder, named from package, version and
  // PROD.
  std::string path = p->BuildPackage("", {}, {});
  EXPECT_EQ(path, dir / "abc-tool_1.2-3_PROD.pelk");
  EXPECT_EQ(p->GetLocalPath(), path);
  EXPECT_EQ(p->GetFilename(), "abc-tool_1.2-3_PROD.pelk");
  // The recorded md5 and size are those of the written file.
  EXPECT_EQ(p->GetMd5sum(), crypto::Md5Hex(ReadFile(path)));
  EXPECT_EQ(p->GetSize(), static_cast<int32_t>(ReadFile(path).size()));
  // The archive holds the control and every source, the empty folder as an entry of its own.
  EXPECT_EQ(RunPython(R"(
import sys, zipfile
print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))
)",
                      Quote(path)),
            "['PELK/control', 'bin/tool.bin', 'doc/é.txt', 'empty/', 'setup.py']\n");

  // A package file read back: md5 from the name or computed, size, file name, absolute path.
  PelkPackagePtr q = PelkPackage::Create();
  ASSERT_TRUE(q->ReadControlFromPath(path, true, false));
  EXPECT_EQ(q->GetMd5sum(), p->GetMd5sum());
  EXPECT_EQ(q->GetFilename(), "abc-tool_1.2-3_PROD.pelk");
  EXPECT_EQ(q->GetControlText(), p->GetControlText());
  EXPECT_TRUE(q->HasSetupScript());
  EXPECT_FALSE(q->HasUpdatePackageScript());
  // File lookup ignores case, and a folder is not a file.
  EXPECT_TRUE(q->HasFile("BIN/TOOL.BIN"));
  EXPECT_FALSE(q->HasFile("bin"));
}

TEST(PackageBuild, CancelledOrFailedBuildKeepsThePreviousPackage) {
  ScratchDir dir;
  std::string src = MakeSources(dir);
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  std::string path = p->BuildPackage("", {}, {});
  std::string before = ReadFile(path);
  // A new file, so that a second build would differ from the first.
  WriteFile(src + "/bin/more.bin", std::string(100000, 'm'));
  auto progress = std::make_shared<RecordingNotification>();
  // Canceled before the build starts; the build reports one title and throws.
  progress->canceled = true;
  p->SetContext(progress);
  try {
    p->BuildPackage("", {}, {});
    ADD_FAILURE();
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Canceled by user");
  }
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(progress->titles, std::vector<std::string>{"Building package " + path});
  // Only the sources folder and the first package remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);  // no temporary left
}

TEST(PackageBuild, RefusesWhatCannotBeBuilt) {
  ScratchDir dir;
  struct Case {
    std::function<void(PelkPackage&)> setUp;
    const char* message;
  } cases[] = {
      {[](PelkPackage&) {}, "Error building package abc-tool: There is no sources path"},
      {[&](PelkPackage& p) { p.SetSourcesPath(dir / "nothing"); }, "Error building package abc-tool: There is no PELK directory in "},
      {[&](PelkPackage& p) {
         // A PELK folder with no control file in it.
         fs::create_directories(dir / "nocontrol/PELK");
         p.SetSourcesPath(dir / "nocontrol");
       },
       "Error building package abc-tool: There is no control file in PELK directory "},
      {[&](PelkPackage& p) {
         p.SetSourcesPath(MakeSources(dir, "s2"));
         p.SetStrAttribute("architecture", "sparc");
       },
       "Architecture should be one of (armhf,arm,x86,arm64,x64,all)"},
      {[&](PelkPackage& p) {
         p.SetSourcesPath(MakeSources(dir, "s3"));
         p.SetVersion("v1");
       },
       "v1 is not a valid version string"},
  };
  for (const Case& c : cases) {
    // A fresh package for each case, so one case's set-up cannot carry into the next.
    PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.2-3", "base");
    c.setUp(*p);
    try {
      p->BuildPackage("", {}, {});
      ADD_FAILURE() << c.message;
    } catch (const EPelkException& e) {
      // Only the start is compared, since some messages go on with a path.
      EXPECT_EQ(std::string(e.what()).substr(0, strlen(c.message)), c.message);
    }
  }
}

TEST(PackageControl, SaveComparesWithWhatIsOnDisk) {
  ScratchDir dir;
  std::string src = MakeSources(dir);
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  std::string path = p->BuildPackage(dir.Path(), {}, {});
  PelkPackagePtr file = PelkPackage::Create();
  file->ReadControlFromPath(path, false, false);
  // Unchanged control: nothing is written and no previous package comes back.
  EXPECT_EQ(file->SaveControlToPath("", false), nullptr);  // nothing changed, nothing written
  file->SetDescription("new");
  EXPECT_TRUE(file->IsModified());
  // With false, a changed control is not written into the package file, and the change stays
  // pending.
  EXPECT_THROW(file->SaveControlToPath("", false), EPelkException);
  EXPECT_TRUE(file->IsModified());
  ZipReader before = ZipReader::OpenFile(path);
  auto payload = before.Stat(before.Locate("bin/tool.bin"));
  // With true, the control is rewritten and the package as it was is returned; the same entry
  // count and payload compressed size show the other entries were kept as they were.
  PelkPackagePtr old = file->SaveControlToPath("", true);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->GetDescription(), "");
  EXPECT_FALSE(file->IsModified());
  EXPECT_NE(ControlOf(path).find("description       : new"), std::string::npos);
  ZipReader after = ZipReader::OpenFile(path);
  EXPECT_EQ(after.Count(), before.Count());
  EXPECT_EQ(after.Stat(after.Locate("bin/tool.bin")).compressedSize, payload.compressedSize);

  PelkPackagePtr none = PelkPackage::Create();
  // A package with neither sources nor a file cannot save its control.
  EXPECT_THROW(none->SaveControlToPath("", true), EPelkException);
  EXPECT_FALSE(none->ReadControlFromPath(dir / "empty-dir-that-is-not-there", false, false));
  // A failed read leaves no attributes such as size.
  EXPECT_FALSE(none->HasAttribute("size"));
}

TEST(PackageControl, ControlTextReadsBack) {
  PelkPackagePtr p = PelkPackage::Create("abc", "1.0", "base");
  p->SetDescription("first\nsecond\n third");
  p->SetSignature("c2ln");
  PelkPackagePtr q = PelkPackage::Create();
  // Only the first record of the text is read.
  ASSERT_TRUE(q->LoadFromControlText(p->AsControlText(false, true) + "\n\npackage: second-record\n"));
  EXPECT_EQ(q->GetDescription(), "first\nsecond\n third");
  EXPECT_EQ(q->GetPackage(), "abc");
  EXPECT_EQ(q->GetSignature(), "c2ln");
  // A comment between a field and its continuation is skipped, a size that is no number is
  // dropped, and the line without a colon stops the reading before version.
  EXPECT_TRUE(q->LoadFromControlText("# comment\npackage: x\n# between\n continued\nsize: 12ab\ninstalled_size: 1024\nbroken line\nversion: 9"));
  EXPECT_EQ(q->GetPackage(), "x\ncontinued");
  EXPECT_FALSE(q->HasAttribute("size"));
  EXPECT_EQ(q->GetAttribute("installed_size"), Variant::Int64(1024));
  EXPECT_EQ(q->GetVersion(), "");  // reading stopped at the line without ":"
  // A text with no field gives false.
  EXPECT_FALSE(q->LoadFromControlText("# nothing\n\n"));
}

TEST(PackageEdits, VersionsPrefixesDependenciesAndUuid) {
  PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.5-7", "base");
  // Without the second flag only the part before '-' changes; with it the packaging number also
  // goes up, 7 to 8.
  p->SetUpstreamVersion("2.0", false);
  EXPECT_EQ(p->GetVersion(), "2.0-7");
  EXPECT_EQ(p->GetUpstreamVersion(), "2.0");
  p->SetUpstreamVersion("2.1", true);
  EXPECT_EQ(p->GetVersion(), "2.1-8");
  p->SetVersion("1.5");
  p->SetUpstreamVersion("2.0", false);
  // A version with no packaging number gets none.
  EXPECT_EQ(p->GetVersion(), "2.0");

  // The part before the first '-' is replaced: abc-tool becomes xyz-tool; a name without '-' and a
  // host package are left alone and give false.
  EXPECT_TRUE(p->ChangePrefix("xyz", false));
  EXPECT_EQ(p->GetPackage(), "xyz-tool");
  p->SetPackage("tool");
  EXPECT_FALSE(p->ChangePrefix("xyz", false));
  PelkPackagePtr host = PelkPackage::Create("abc-pc", "1", "host");
  EXPECT_FALSE(host->ChangePrefix("xyz", false));
  p->SetStrAttribute("depends", "abc-a,b");
  // abc-a becomes xyz-a and b, with no prefix, stays; a second call finds nothing to change.
  EXPECT_TRUE(p->ChangeDependenciesPrefix("xyz"));
  EXPECT_EQ(p->GetStrAttribute("depends"), "xyz-a,b");
  EXPECT_FALSE(p->ChangeDependenciesPrefix("xyz"));

  p->SetStrAttribute("conflicts", "x,y");
  // b is already there; x is added and taken out of conflicts.
  p->AddDepends({"x", "b"});
  EXPECT_EQ(p->GetStrAttribute("depends"), "xyz-a,b,x");
  EXPECT_EQ(p->GetStrAttribute("conflicts"), "y");
  p->RemoveDepends({"b"});
  EXPECT_EQ(p->GetStrAttribute("depends"), "xyz-a,x");

  std::string uuid = p->GeneratePackageUUID();
  // A version 4 UUID in lower-case hex, kept by the package; each call makes a new one.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(p->GetPackageUUID(), uuid);
  EXPECT_NE(p->GeneratePackageUUID(), uuid);

  PelkPackagePtr scripts = PelkPackage::Create("a", "1", "base");
  // A package with no setup script set throws EPelkBadSetup on the check.
  EXPECT_THROW(scripts->HasSetupScript(), EPelkBadSetup);
  scripts->SetSetupScript("print()");
  EXPECT_TRUE(scripts->HasSetupScript());
}

// A signed-looking sources folder: its manifest lists its files as they are.
std::string SourcesWithManifest(const ScratchDir& dir) {
  std::string src = MakeSources(dir);
  Manifest manifest;
  AddSourcesManifest(manifest, src, {});
  SortManifest(manifest);
  WriteFile(src + "/PELK/manifest.sha256", ManifestToJson(manifest, true));
  WriteFile(src + "/PELK/signature.sha256", "c2ln");
  return src;
}

TEST(PackageVerify, CorruptedFilesAgainstTheManifest) {
  ScratchDir dir;
  std::string src = SourcesWithManifest(dir);
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  // Files as the manifest lists them: nothing reported.
  EXPECT_EQ(p->CheckCorruptedFiles(false, false, false), std::vector<std::string>{});

  WriteFile(src + "/bin/tool.bin", "changed");
  WriteFile(src + "/extra.txt", "extra");
  fs::remove(src + "/setup.py");
  fs::remove(src + "/empty");
  // The changed file, the missing file and folder, and the unlisted file are all reported.
  EXPECT_EQ(p->CheckCorruptedFiles(false, false, false),
            (std::vector<std::string>{src + "/bin/tool.bin", src + "/setup.py", src + "/empty", src + "/extra.txt"}));
  // With all three flags set only the changed file is reported, the unlisted file is deleted and
  // the empty folder is made again.
  EXPECT_EQ(p->CheckCorruptedFiles(true, true, true), std::vector<std::string>{src + "/bin/tool.bin"});
  EXPECT_FALSE(fs::exists(src + "/extra.txt"));
  EXPECT_TRUE(fs::is_directory(src + "/empty"));

  std::string manifest = ReadFile(src + "/PELK/manifest.sha256");
  std::string upper = manifest;
  size_t at = upper.find(crypto::Sha256Hex("é"));
  // Upper-cases the 64 hex digits of doc/é.txt's hash in the manifest.
  for (size_t i = at; i < at + 64; ++i) upper[i] = ToUpperAscii(upper[i]);
  WriteFile(src + "/PELK/manifest.sha256", upper);
  // With only the first flag set, that hash no longer matches and doc/é.txt is reported last.
  EXPECT_EQ(p->CheckCorruptedFiles(true, false, false).back(), src + "/doc/é.txt");

  // Malformed JSON, a pair lacking its hash and unsafe paths all make the manifest invalid.
  for (const char* bad : {"{}", "[[\"a\"]]", "[[\"../../x\",\"\"]]", "[[\"/etc/passwd\",\"00\"]]", "nope"}) {
    WriteFile(src + "/PELK/manifest.sha256", bad);
    try {
      p->CheckCorruptedFiles(false, false, true);
      ADD_FAILURE() << bad;
    } catch (const EPelkBadSignature& e) {
      EXPECT_EQ(std::string(e.what()), "Manifest file in " + src + "/PELK is invalid.");
    }
  }
  // No file x appears in the scratch folder.
  EXPECT_FALSE(fs::exists(dir / "x"));
  fs::remove(src + "/PELK/manifest.sha256");
  // A missing manifest file is a signature error too.
  EXPECT_THROW(p->CheckCorruptedFiles(false, false, false), EPelkBadSignature);
  PelkPackagePtr none = PelkPackage::Create("a", "1", "base");
  // A package with no sources folder throws.
  EXPECT_THROW(none->CheckCorruptedFiles(false, false, false), EPelkNotSourcesDirPackage);
}

TEST(PackageUnzip, UnpacksRemovesLegacyFilesAndRefusesUnsafeNames) {
  ScratchDir dir;
  std::string src = MakeSources(dir);
  // PELK/signature must not be there after unpacking.
  WriteFile(src + "/PELK/signature", "legacy");
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  std::string path = p->BuildPackage(dir.Path(), {}, {});
  PelkPackagePtr q = PelkPackage::Create();
  q->ReadControlFromPath(path, false, false);
  // The target folder is returned and becomes the package's sources path.
  std::string out = q->UnzipPackage(dir / "out");
  EXPECT_EQ(out, dir / "out");
  EXPECT_EQ(q->GetSourcesPath(), out);
  EXPECT_EQ(ReadFile(out + "/doc/é.txt"), "é");
  EXPECT_TRUE(fs::is_directory(out + "/empty"));
  EXPECT_FALSE(fs::exists(out + "/PELK/signature"));

  for (const char* name : {"../evil", "/evil", "a/../../evil", "C:evil"}) {
    // A package holding PELK/control and one entry under the unsafe name.
    RunPython(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('PELK/control', 'package: x')
    z.writestr(sys.argv[2], 'evil')
)",
              Quote(dir / "evil.pelk") + " " + Quote(name));
    PelkPackagePtr evil = PelkPackage::Create();
    evil->SetLocalPath(dir / "evil.pelk");
    try {
      evil->UnzipPackage(dir / "evil-out");
      ADD_FAILURE() << name;
    } catch (const EPelkCorruptedFiles& e) {
      // Refused with the name in the message; neither the target folder nor the escaped file
      // exists afterwards.
      EXPECT_NE(std::string(e.what()).find(std::string("Unsafe filename ") + name), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "evil-out"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }

  // A failure inside a folder the caller had takes away only what this call wrote.
  fs::create_directories(dir / "mine");
  WriteFile(dir / "mine/keep.txt", "mine");
  // mine/doc is a link to a folder outside, so unpacking doc/é.txt through it is refused.
  fs::create_directory_symlink(dir / "elsewhere", dir / "mine/doc");
  PelkPackagePtr again = PelkPackage::Create();
  again->ReadControlFromPath(path, false, false);
  EXPECT_THROW(again->UnzipPackage(dir / "mine"), EPelkCorruptedFiles);
  // The caller's file stays, and no setup.py from the package is left.
  EXPECT_EQ(ReadFile(dir / "mine/keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir / "mine/setup.py"));
}

TEST(PackageStripped, CarriesOnlyControlSignatureAndScripts) {
  ScratchDir dir;
  std::string src = SourcesWithManifest(dir);
  PelkPackagePtr p = PelkPackage::Create();
  p->ReadControlFromPath(src, false, false);
  // A merge acts only on a manifest whose signature holds: the sources are signed first.
  std::string pki = PkiFolder() + "/code_signing";
  p->SignPackage(crypto::PelkSigner(crypto::CryptCert::Load(ReadFile(pki + ".crt") + ReadFile(pki + ".key"),
                                            crypto::ContentKind::CertificateWithKey, ""),
                            crypto::LoadCertificatesFromPem(ReadFile(pki + ".crt"))),
                 false, {}, {});
  std::string path = p->BuildPackage(dir.Path(), {}, {});
  PelkPackagePtr file = PelkPackage::Create();
  file->ReadControlFromPath(path, false, false);
  // Only the setup script and the PELK files, in this order, go into the stripped archive built in
  // memory.
  std::string stripped = file->GetStrippedPackage();
  ZipReader reader = ZipReader::OpenMemory(stripped);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < reader.Count(); ++i) names.push_back(reader.Name(i));
  EXPECT_EQ(names, (std::vector<std::string>{"setup.py", "PELK/control", "PELK/manifest.sha256", "PELK/signature.sha256",
                                             "PELK/certificate.crt"}));

  // Merged into sources that lack nothing but hold an unlisted file: that file goes.
  WriteFile(src + "/stale.txt", "stale");
  // Merging removes the stale file the manifest does not list and clears the local path.
  p->MergeStrippedPackage(stripped);
  EXPECT_FALSE(fs::exists(src + "/stale.txt"));
  EXPECT_EQ(p->GetLocalPath(), "");
  WriteFile(src + "/bin/tool.bin", "changed");
  // A payload that no longer matches the manifest makes the merge throw.
  EXPECT_THROW(p->MergeStrippedPackage(stripped), EPelkCorruptedFiles);
  // Deletes the sources folder and clears the sources path.
  p->DeleteSourcesDir();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(p->GetSourcesPath(), "");
}

}  // namespace
}  // namespace rz::packages
