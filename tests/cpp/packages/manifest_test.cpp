// Manifests: the two walks, the JSON text against Python's json, reading back, the name rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "packages/manifest.h"
#include "packages/package_errors.h"
#include "packages/source_tree.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

TEST(Manifest, SourcesWalkKeepsDirectoryLinesOnlyWhereNoFileLineWasMadeDirectly) {
  ScratchDir dir;
  WriteFile(dir / "a/b/f", "f");
  WriteFile(dir / "top.txt", "top");
  fs::create_directories(dir / "empty");
  Manifest manifest;
  AddSourcesManifest(manifest, dir.Path(), {});
  SortManifest(manifest);
  Manifest expected = {{"a", ""}, {"a/b/f", crypto::Sha256Hex("f")}, {"empty", ""}, {"top.txt", crypto::Sha256Hex("top")}};
  EXPECT_EQ(manifest, expected);

  // The archive of the same tree has no folder entry for a, so no line for it either.
  std::vector<std::string> added;
  ZipDirectory(added, dir / "../p.zip", dir.Path(), {}, {});
  Manifest fromZip;
  AddZipManifest(fromZip, ZipReader::OpenFile(dir / "../p.zip"), {});
  SortManifest(fromZip);
  fs::remove(dir / "../p.zip");
  expected.erase(expected.begin());
  EXPECT_EQ(fromZip, expected);
}

TEST(Manifest, ForbiddenNamesAreRefusedWhateverTheirCase) {
  ScratchDir dir;
  WriteFile(dir / "Setup.py", "print()");
  ManifestFilter filter;
  filter.forbidden = {"setup.py", "update_package.py"};
  filter.packageRequest = "x(=1)";
  Manifest manifest;
  try {
    AddSourcesManifest(manifest, dir.Path(), filter);
    ADD_FAILURE();
  } catch (const EPelkPackageSignError& e) {
    EXPECT_STREQ(e.what(), "File Setup.py is not allowed in manifest of x(=1)");
  }
  filter.excludeNames = {"Setup.py"};  // exclusions come first
  EXPECT_NO_THROW(AddSourcesManifest(manifest, dir.Path(), filter));
}

TEST(Manifest, UnreadableFileFailsInsteadOfLookingLikeADirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  WriteFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0);
  Manifest manifest;
  EXPECT_THROW(AddSourcesManifest(manifest, dir.Path(), {}), EPelkException);
}

TEST(Manifest, JsonTextMatchesPythonAndReadsBack) {
  Manifest manifest = {{"zeta", "1"}, {"alpha", ""}, {"Zeta", "2"}, {"é/𝄞 \"q\"\\\t", "3"}, {"PELK/control", "4"},
                       {"PELK/certificate.crt", "5"}};
  SortManifest(manifest);
  EXPECT_EQ(manifest.front().path, "PELK/certificate.crt");
  EXPECT_EQ(manifest[2].path, "Zeta");
  std::string escaped = ManifestToJson(manifest, true);
  std::string raw = ManifestToJson(manifest, false);
  ScratchDir dir;
  WriteFile(dir / "escaped", escaped);
  WriteFile(dir / "raw", raw);
  EXPECT_EQ(RunPython(R"(
import json, sys
for name, ascii in (('escaped', True), ('raw', False)):
    text = open(sys.argv[1] + '/' + name, encoding='utf-8').read()
    lines = json.loads(text)
    print(json.dumps(sorted(lines), separators=(',', ':'), ensure_ascii=ascii) == text)
)",
                      Quote(dir.Path())),
            "True\nTrue\n");
  EXPECT_NE(escaped.find("\\u00e9/\\ud834\\udd1e"), std::string::npos);
  EXPECT_EQ(ParseManifest(escaped), manifest);
  EXPECT_EQ(ParseManifest(raw), manifest);
  for (const char* bad : {"{}", "[[\"a\"]]", "[[\"a\",\"b\",\"c\"]]", "[[1,\"b\"]]", "[\"a\"]", "not json", ""})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  EXPECT_EQ(ParseManifest("[]"), Manifest{});
}

TEST(Manifest, UnsafePathRule) {
  for (const char* name : {"/x", "../x", "a/../../x", "..\\..\\x", "a\\..", "C:x", "a:b", "a\\\\b", ".."})
    EXPECT_TRUE(IsUnsafePackagePath(name)) << name;
  for (const char* name : {"x", "a/b", "..a", "a..", "a/.../b", "a\\b", "PELK/control", "dir/"})
    EXPECT_FALSE(IsUnsafePackagePath(name)) << name;
}

}  // namespace
}  // namespace rz::packages
