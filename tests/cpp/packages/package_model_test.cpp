// The package model: defaults and control text, the setter's rules, typed reads, names and
// target OS normalisation.
#include <gtest/gtest.h>

#include <sstream>

#include "crypto/digest.h"
#include "packages/package.h"

namespace rz::packages {
namespace {

// Splits text with std::getline, so a final newline adds no empty line and a "\r" stays inside its
// line; the tests count and compare control lines through this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PackageModel, FreshControlTextHoldsTheControlOrder) {
  PelkPackagePtr p = PelkPackage::Create("", "0", "base");
  EXPECT_FALSE(p->IsModified());
  std::string text = p->GetControlText();
  std::vector<std::string> lines = Lines(text);
  // A fresh package's control text has 43 lines in control order, each name padded to 18 columns
  // before the colon; an empty value still leaves the space after ": ", as the first line shows.
  ASSERT_EQ(lines.size(), 43u);
  EXPECT_EQ(lines.front(), "package           : ");
  EXPECT_EQ(lines[1], "version           : 0");
  EXPECT_EQ(lines[2], "architecture      : all");
  EXPECT_EQ(lines[3], "section           : base");
  EXPECT_EQ(lines[4], "priority          : optional");
  EXPECT_EQ(lines.back(), "signed_attributes :");  // the text is trimmed at its end
  EXPECT_NE(text.back(), '\n');

  // AsControlText(true, false) appends three lines after the 43, from filename at index 43 to
  // md5sum at 45, while (false, true) appends only the signature line, giving 44.
  lines = Lines(p->AsControlText(true, false));
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[43], "filename          : ");
  EXPECT_EQ(lines[45], "md5sum            :");
  lines = Lines(p->AsControlText(false, true));
  ASSERT_EQ(lines.size(), 44u);
  EXPECT_EQ(lines.back(), "signature         :");
}

TEST(PackageModel, ControlTextValuesAndExtraAttributes) {
  PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
  // Both "\r\n" and a lone "\r" become a newline followed by one space, so "b" and "c" stay
  // continuation lines of the description value.
  p->SetDescription("a\r\nb\rc");
  p->SetTags({"x"});
  p->SetStrAttribute("Package", "other");
  p->SetSignature("sig");
  std::string text = p->GetControlText();
  EXPECT_NE(text.find("description       : a\n b\n c\n"), std::string::npos);
  // Tags set through SetTags and an attribute spelt "Package" are not written to the control text;
  // the latter is still readable by name and leaves GetPackage unchanged.
  EXPECT_EQ(text.find("tags"), std::string::npos);
  EXPECT_EQ(text.find("Package"), std::string::npos);
  EXPECT_EQ(Lines(text).back(), "signature         : sig");  // held, so written last
  EXPECT_EQ(p->GetStrAttribute("Package"), "other");
  EXPECT_EQ(p->GetPackage(), "abc");
}

TEST(PackageModel, CentralSetterRules) {
  PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
  // Setting Null on an absent attribute returns false and marks nothing; setting "section" to its
  // current text returns true but leaves IsModified false, so the flag follows value changes, not
  // calls.
  EXPECT_FALSE(p->SetAttribute("absent", Variant::Null()));
  EXPECT_FALSE(p->HasAttribute("absent"));
  EXPECT_FALSE(p->IsModified());
  EXPECT_TRUE(p->SetAttribute("section", Variant::Text("base")));
  EXPECT_FALSE(p->IsModified());  // same value again
  // ClearAll leaves IsModified false, so each following check sees only the change made after it.
  p->SetIntAttribute("n", 1);
  p->ClearAll();
  p->SetAttribute("n", Variant::Int32(1));
  EXPECT_TRUE(p->IsModified());
  p->ClearAll();
  // Writing through GetAttributes() stores the integer without the setter's tracking, so the only
  // change the next line can register is its own.
  p->GetAttributes().Set("n", Variant::Int32(1));
  p->SetStrAttribute("n", "1");  // text replacing the integer: a change of kind
  EXPECT_TRUE(p->IsModified());
  p->ClearAll();
  // An empty string is still a held attribute; only Null removes one, and removing a held one
  // returns true and marks the package modified.
  p->SetStrAttribute("section", "");
  EXPECT_TRUE(p->HasAttribute("section"));
  EXPECT_TRUE(p->SetAttribute("section", Variant::Null()));
  EXPECT_FALSE(p->HasAttribute("section"));
  EXPECT_TRUE(p->IsModified());

  p->ClearAll();
  // The array is read as name/value pairs; three items leave one unpaired and throw EPelkPackage,
  // and "a" is not left behind.
  EXPECT_THROW(p->SetAttributesFromArray({Variant::Text("a"), Variant::Text("1"), Variant::Text("b")}), EPelkPackage);
  EXPECT_FALSE(p->HasAttribute("a"));
  p->SetAttributesFromArray({});
  EXPECT_FALSE(p->IsModified());

  // LoadFromDoc returns false for an empty object and for a value that is not a document; a loaded
  // document replaces the attribute set instead of merging into it.
  EXPECT_FALSE(p->LoadFromDoc(Variant::Document(JsonDoc::NewObject())));
  EXPECT_FALSE(p->LoadFromDoc(Variant::Text("x")));
  EXPECT_TRUE(p->LoadFromDoc(Variant::Document(JsonDoc::Parse(R"({"package":"z","size":5})"))));
  EXPECT_EQ(p->GetPackage(), "z");
  EXPECT_EQ(p->GetVersion(), "");  // "0" of the constructor does not survive a load
  EXPECT_EQ(p->GetSize(), 5);
}

TEST(PackageModel, TypedReads) {
  PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
  // Maturity reads "PROD" by default and a removed target_os reads "all".
  EXPECT_EQ(p->GetMaturity(), "PROD");
  p->RemoveAttribute("target_os");
  EXPECT_EQ(p->GetTargetOs(), "all");
  // Depends splits on commas, drops empty items and keeps spaces: "a,,b, c" gives "a", "b", " c",
  // and an empty value gives no items.
  p->SetStrAttribute("depends", "a,,b, c");
  EXPECT_EQ(p->GetDepends(), (std::vector<std::string>{"a", "b", " c"}));
  p->SetStrAttribute("depends", "");
  EXPECT_TRUE(p->GetDepends().empty());
  EXPECT_EQ(p->GetStrListAttributeDef("nothing", {"d"}), std::vector<std::string>{"d"});
  // GetIntAttribute gives 0 for the text "12" instead of parsing it; GetSize gives 0 for 3 << 30 =
  // 3221225472, past the 32-bit signed range, while AsInt64 still reads the stored value in full.
  p->SetStrAttribute("n", "12");
  EXPECT_EQ(p->GetIntAttribute("n"), 0);
  p->SetSize(int64_t{3} << 30);
  EXPECT_EQ(p->GetSize(), 0);
  EXPECT_EQ(p->GetAttribute("size").AsInt64(), int64_t{3} << 30);

  // A comma list validates, "X64" does not, so the check is case-sensitive; an empty architecture
  // counts as valid.
  p->SetArchitecture({"x64", "arm64"});
  EXPECT_TRUE(p->HasValidArchitecture());
  p->SetStrAttribute("architecture", "X64");
  EXPECT_FALSE(p->HasValidArchitecture());
  p->SetStrAttribute("architecture", "");
  EXPECT_TRUE(p->HasValidArchitecture());

  // The date is stored as text with six fractional digits and reads back equal; the compact
  // "20240501-102030" form parses too, empty reads as 0 and unparsable text throws EPelkException.
  DateTimeValue moment = EncodeDateTime({2024, 5, 1, 10, 20, 30, 0});
  p->SetSignatureDate(moment);
  EXPECT_EQ(p->GetStrAttribute("signature_date"), "2024-05-01T10:20:30.000000");
  EXPECT_DOUBLE_EQ(p->GetSignatureDate(), moment);
  p->SetStrAttribute("signature_date", "20240501-102030");
  EXPECT_DOUBLE_EQ(p->GetSignatureDate(), moment);
  p->SetStrAttribute("signature_date", "");
  EXPECT_EQ(p->GetSignatureDate(), 0);
  p->SetStrAttribute("signature_date", "yesterday");
  EXPECT_THROW(p->GetSignatureDate(), EPelkException);

  // A language with its own description gets it; any other falls back to the plain description.
  p->SetLocalizedDescription("fr", "bonjour");
  p->SetDescription("hello");
  EXPECT_EQ(p->GetLocalizedDescription("fr"), "bonjour");
  EXPECT_EQ(p->GetLocalizedDescription("de"), "hello");
  // The selection parts are the package name, three "all" values and the maturity "PROD".
  EXPECT_EQ(p->GetSelectionParts(), (std::vector<std::string>{"abc", "all", "all", "all", "PROD"}));
}

// Per the cases: comma lists join with "-", a maturity or locale of "all" is left out, ">" is
// dropped from OS conditions, "abc-PelkUpgrade" loses its architecture and tags while
// "abc-pelkupgrade" keeps its architecture, and a host section is named by its package alone.
TEST(PackageNames, FileAndFolderNames) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> attributes;
    const char* file;
  } cases[] = {
      {{}, "abc-tool_1.2-3_PROD.pelk"},
      {{{"architecture", "x64"}}, "abc-tool_1.2-3_x64_PROD.pelk"},
      {{{"architecture", "x64,arm64"}, {"locale", "fr,en"}}, "abc-tool_1.2-3_x64-arm64_PROD_fr-en.pelk"},
      {{{"maturity", "all"}, {"locale", "all"}}, "abc-tool_1.2-3.pelk"},
      {{{"target_os", "windows(>=10)"}, {"tags", "windows(>=10)"}}, "abc-tool_1.2-3_windows(=10)_windows(=10)_PROD.pelk"},
      {{{"package", "abc-PelkUpgrade"}, {"target_os", "windows"}, {"architecture", "x64"}, {"tags", "t"}},
       "abc-PelkUpgrade_1.2-3_windows_PROD.pelk"},
      {{{"package", "abc-pelkupgrade"}, {"target_os", "linux"}, {"architecture", "x64"}},
       "abc-pelkupgrade_1.2-3_x64_linux_PROD.pelk"},
      {{{"section", "host"}, {"package", "pc-01"}, {"version", "7"}}, "pc-01.pelk"},
  };
  for (const Case& c : cases) {
    PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.2-3", "base");
    for (auto [name, value] : c.attributes) p->SetStrAttribute(name, value);
    EXPECT_EQ(p->MakePackageFilename(false), c.file);
  }
  PelkPackagePtr p = PelkPackage::Create("abc-tool", "1.2-3", "base");
  // The same condition set through SetTargetOs instead puts its MD5 in the name, and a package
  // name with a space is likewise replaced by its MD5.
  p->SetTargetOs("windows(>=10)");
  EXPECT_EQ(p->MakePackageFilename(false), "abc-tool_1.2-3_" + crypto::Md5Hex("windows(>=10)") + "_PROD.pelk");
  // MakePackageFilename(true) embeds the md5sum, which Md5FromPackageFilename recovers even from a
  // full path.
  p->SetMd5sum(std::string(32, 'f'));
  std::string withMd5 = p->MakePackageFilename(true);
  EXPECT_EQ(Md5FromPackageFilename("/some/dir/" + withMd5), std::string(32, 'f'));
  EXPECT_EQ(PelkPackage::Create("mon paquet", "1", "base")->MakePackageFilename(false),
            crypto::Md5Hex("mon paquet") + "_1_PROD.pelk");

  // Unlike the host case above, which had version 7, a host with an empty version cannot be named;
  // the message shows it as "pc-01(=)".
  PelkPackagePtr host = PelkPackage::Create("pc-01", "", "host");
  try {
    host->MakePackageFilename(false);
    ADD_FAILURE();
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Not enough information to build the package filename for pc-01(=)");
  }

  EXPECT_EQ(PelkPackage::Create("abc-tool", "1.2-3", "base")->MakePackageDirName(), "abc-tool_1.2-3_PROD-pelk");
  try {
    PelkPackage::Create("", "1", "base")->MakePackageDirName();
    ADD_FAILURE();
  } catch (const EPelkException& e) {
    EXPECT_STREQ(e.what(), "Not enough information to build the package directory for ");
  }
  // Each of these yields empty: a bare 32-character name, an upper-case ".PELK" suffix, and a
  // prefix not ending in "_".
  std::string name37(32, 'a');
  EXPECT_EQ(Md5FromPackageFilename(name37 + ".pelk"), "");
  EXPECT_EQ(Md5FromPackageFilename("x_" + name37 + ".PELK"), "");
  EXPECT_EQ(Md5FromPackageFilename("xx" + name37 + ".pelk"), "");
  // The empty name passes, a non-ASCII letter does not.
  EXPECT_TRUE(IsUrlSafeName(""));
  EXPECT_FALSE(IsUrlSafeName("é"));
}

TEST(TargetOs, Normalisation) {
  struct Case {
    const char* targetOs;
    const char* minOs;
    const char* maxOs;
    bool fold;
    const char* result;
  } cases[] = {
      {"Windows", "", "", true, "windows"},
      {"", "", "", true, "all"},
      {"all", "10", "", true, "windows(>=10)"},
      {"all", "6.1", "10.0", true, "windows(>=6.1 <=10.0)"},
      {"all", "", "10.0", true, "windows(<=10.0)"},
      {"linux,windows", "10", "", true, "linux,windows(>=10)"},
      {"linux", "10", "", true, "linux,windows(>=10)"},
      {"windows,all", "10", "", true, "all"},
      {"windows(>=6)", "10", "", true, "windows(>=6),windows(>=10)"},
      {"linux", "10", "", false, "linux"},
      {"linux,all", "", "", false, "all"},
  };
  // With fold set, versions become a windows condition that replaces a plain "windows" entry or is
  // appended, yet "all" anywhere wins; without fold, versions are ignored but "all" still absorbs
  // the list.
  for (const Case& c : cases) {
    PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
    p->SetTargetOs(c.targetOs);
    p->SetMinOsVersion(c.minOs);
    p->SetMaxOsVersion(c.maxOs);
    p->UpdateTargetOsFromOsVersions(c.fold);
    EXPECT_EQ(p->GetStrAttribute("target_os"), c.result) << c.targetOs;
  }
  PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
  // A filename holding ".." makes the update throw EPelkBadControl before any target OS is
  // written.
  p->SetFilename("../x.pelk");
  EXPECT_THROW(p->UpdateTargetOsFromOsVersions(false), EPelkBadControl);
}

TEST(TargetOs, Parsing) {
  using C = std::vector<TargetVersionCondition>;
  PelkPackagePtr p = PelkPackage::Create("abc", "1", "base");
  // Each comma item splits into a name and its conditions, which split on single spaces into
  // operator and version, e.g. ">=" "6.1" and "<=" "10".
  p->SetTargetOs("linux,windows(>=6.1 <=10)");
  EXPECT_EQ(p->CheckTargetOs(false), (std::vector<OsVersionConditions>{{"linux", {}}, {"windows", C{{">=", "6.1"}, {"<=", "10"}}}}));
  // Without strictness bad parts are dropped, not raised: "~6" and "()" leave no conditions, and
  // "windows (>=6.1)" with its space is omitted entirely.
  p->SetTargetOs("a(==1.0),b(<>2),c(~6),d(),windows (>=6.1)");
  EXPECT_EQ(p->CheckTargetOs(false),
            (std::vector<OsVersionConditions>{{"a", C{{"==", "1.0"}}}, {"b", C{{"<>", "2"}}}, {"c", {}}, {"d", {}}}));
  // Strict parsing throws EPelkBadControl for each of these, including the double space and the
  // dotted name, quoting the package and the whole target text.
  for (const char* bad : {"windows (>=6.1)", "windows(~6)", "windows(>=6.1  <=10)", "a.b"}) {
    p->SetTargetOs(bad);
    try {
      p->CheckTargetOs(true);
      ADD_FAILURE() << bad;
    } catch (const EPelkBadControl& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid target OS for abc(=1) with target : ") + bad);
    }
  }
}

}  // namespace
}  // namespace rz::packages
