// Manifests: the two walks, the JSON text against Python's json, reading back, the name rule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "common/utf8_cases.h"
#include "packages/manifest.h"
#include "packages/package_errors.h"
#include "packages/source_tree.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// Files get their SHA-256 and folders an empty hash; a gets a line since it holds no file itself,
// a/b none since f sits directly in it, and empty one as a folder with nothing in it.
TEST(Manifest, SourcesWalkKeepsDirectoryLinesOnlyWhereNoFileLineWasMadeDirectly) {
  ScratchDir dir;
  WriteFile(dir / "a/b/f", "f");
  WriteFile(dir / "top.txt", "top");
  fs::create_directories(dir / "empty");
  Manifest manifest;
  AddSourcesManifest(manifest, dir.Path(), {});
  SortManifest(manifest);
  Manifest expected = {
      {"a", ""}, {"a/b/f", crypto::Sha256Hex("f")}, {"empty", ""}, {"top.txt", crypto::Sha256Hex("top")}};
  EXPECT_EQ(manifest, expected);

  // The archive of the same tree has no folder entry for a, so no line for it either.
  std::vector<std::string> added;
  // The archive goes beside the scratch folder, so it is not part of the tree it zips, and is
  // removed once read.
  ZipDirectory(added, dir / "../p.zip", dir.Path(), {}, {});
  Manifest fromZip;
  AddZipManifest(fromZip, ZipReader::OpenFile(dir / "../p.zip"), {});
  SortManifest(fromZip);
  fs::remove(dir / "../p.zip");
  // Drops a, the first entry after sorting; empty keeps its line through the archive's folder
  // entry.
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
    // Setup.py is matched by the lower-case forbidden name; the message names the file as found
    // and the package request.
    EXPECT_STREQ(e.what(), "File Setup.py is not allowed in manifest of x(=1)");
  }
  filter.excludeNames = {"Setup.py"};  // exclusions come first
  EXPECT_NO_THROW(AddSourcesManifest(manifest, dir.Path(), filter));
}

TEST(Manifest, UnreadableFileFailsInsteadOfLookingLikeADirectory) {
  // Skipped for root, since mode 0 does not stop it reading.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ScratchDir dir;
  WriteFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0);
  Manifest manifest;
  // A file that cannot be read throws instead of being listed with the empty hash of a folder.
  EXPECT_THROW(AddSourcesManifest(manifest, dir.Path(), {}), EPelkException);
}

TEST(Manifest, JsonTextMatchesPythonAndReadsBack) {
  Manifest manifest = {{"zeta", "1"}, {"alpha", ""}, {"Zeta", "2"}, {"é/𝄞 \"q\"\\\t", "3"}, {"PELK/control", "4"},
                       {"PELK/certificate.crt", "5"}};
  // Sorting is by bytes, so upper-case PELK/ and Zeta come before alpha, and the name starting
  // with the two-byte é sorts last.
  SortManifest(manifest);
  EXPECT_EQ(manifest.front().path, "PELK/certificate.crt");
  EXPECT_EQ(manifest[2].path, "Zeta");
  std::string escaped = ManifestToJson(manifest, true);
  std::string raw = ManifestToJson(manifest, false);
  ScratchDir dir;
  WriteFile(dir / "escaped", escaped);
  WriteFile(dir / "raw", raw);
  // Python sorts the parsed pairs by code point, which matches UTF-8 byte order, and its compact
  // dumps must equal our text, escaped with ensure_ascii and raw without.
  EXPECT_EQ(RunPython(R"(
import json, sys
for name, ascii in (('escaped', True), ('raw', False)):
    text = open(sys.argv[1] + '/' + name, encoding='utf-8').read()
    lines = json.loads(text)
    print(json.dumps(sorted(lines), separators=(',', ':'), ensure_ascii=ascii) == text)
)",
                      Quote(dir.Path())),
            "True\nTrue\n");
  // é is U+00E9 and 𝄞 is U+1D11E, written as the surrogate pair D834 DD1E.
  EXPECT_NE(escaped.find("\\u00e9/\\ud834\\udd1e"), std::string::npos);
  EXPECT_EQ(ParseManifest(escaped), manifest);
  EXPECT_EQ(ParseManifest(raw), manifest);
  // Anything that is not an array of two-string pairs, or not JSON at all, is refused.
  for (const char* bad : {"{}", "[[\"a\"]]", "[[\"a\",\"b\",\"c\"]]", "[[1,\"b\"]]", "[\"a\"]", "not json", ""})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
  EXPECT_EQ(ParseManifest("[]"), Manifest{});
}

// IsUnsafePackagePath holds for a leading slash, a .. component after / or \, a drive letter or
// any colon, a doubled backslash, or .. alone; dots inside a name, a single backslash and a
// trailing slash pass.
TEST(Manifest, UnsafePathRule) {
  for (const char* name : {"/x", "../x", "a/../../x", "..\\..\\x", "a\\..", "C:x", "a:b", "a\\\\b", ".."})
    EXPECT_TRUE(IsUnsafePackagePath(name)) << name;
  for (const char* name : {"x", "a/b", "..a", "a..", "a/.../b", "a\\b", "PELK/control", "dir/"})
    EXPECT_FALSE(IsUnsafePackagePath(name)) << name;
}

}  // namespace

// Escaped, every character outside ASCII (and DEL) as \u escapes of its UTF-16 code units, a
// byte that forms no character as the character of its value; unescaped, only the controls.
TEST(Manifest, TextOverEveryKindOfUtf8) {
  using namespace std::string_view_literals;
  // Expected escaped text for each case name in utf8_cases::kCases; the loop's at throws if a case
  // lacks one.
  const std::map<std::string_view, std::string_view> escaped = {
      {"ascii", "[[\"A/z~\",\"h\"]]"sv},
      {"controls", "[[\"\\u0000\\u0001\\b\\t\\n\\f\\r\\u001b\\u001f\\u007f\",\"h\"]]"sv},
      {"two bytes", "[[\"\\u0080\\u00e9\\u07ff\",\"h\"]]"sv},
      {"three bytes", "[[\"\\u0800\\u20ac\",\"h\"]]"sv},
      {"non-characters", "[[\"\\ufdd0\\ufffe\\uffff\",\"h\"]]"sv},
      {"four bytes", "[[\"\\ud800\\udc00\\ud83d\\ude00\\udbff\\udfff\",\"h\"]]"sv},
      {"lone surrogates", "[[\"\\u00ed\\u00a0\\u0080x\\u00ed\\u00bf\\u00bf\",\"h\"]]"sv},
      {"surrogate pair in halves", "[[\"\\u00ed\\u00a0\\u00bd\\u00ed\\u00b8\\u0080\",\"h\"]]"sv},
      {"overlong two bytes", "[[\"\\u00c0\\u00af\\u00c1\\u00bf\",\"h\"]]"sv},
      {"overlong three bytes", "[[\"\\u00e0\\u0080\\u00af\\u00e0\\u009f\\u00bf\",\"h\"]]"sv},
      {"overlong four bytes", "[[\"\\u00f0\\u0080\\u0080\\u00af\\u00f0\\u008f\\u00bf\\u00bf\",\"h\"]]"sv},
      {"truncated two", "[[\"a\\u00c3\",\"h\"]]"sv},
      {"truncated three", "[[\"a\\u00e2\\u0082\",\"h\"]]"sv},
      {"truncated four", "[[\"a\\u00f0\\u009f\\u0098\",\"h\"]]"sv},
      {"cut short before ascii", "[[\"\\u00e2\\u0082x\\u00c3\\\"y\",\"h\"]]"sv},
      {"stray continuation", "[[\"\\u0080x\\u00bf\\u0080\\u0080\",\"h\"]]"sv},
      {"above U+10FFFF", "[[\"\\u00f4\\u0090\\u0080\\u0080\",\"h\"]]"sv},
      {"lead F5 to F7", "[[\"\\u00f5\\u0080\\u0080\\u0080\\u00f7\\u00bf\\u00bf\\u00bf\",\"h\"]]"sv},
      {"lead F5 with three bytes", "[[\"\\u00f5\\u0080\\u0080\",\"h\"]]"sv},
      {"lead F8 and up", "[[\"\\u00f8\\u0088\\u0080\\u0080\\u0080\\u00fe\\u00ff\",\"h\"]]"sv},
  };
  for (const auto& [name, bytes] : utf8_cases::kCases)
    EXPECT_EQ(ManifestToJson({{std::string(bytes), "h"}}, true), escaped.at(name)) << name;
  EXPECT_EQ(ManifestToJson({{"\x1F\x7F\xC3\xA9\xFF", "h"}}, false), "[[\"\\u001f\x7F\xC3\xA9\xFF\",\"h\"]]");
}

}  // namespace rz::packages
