// Selection rules of both entry forms, the condition parser, the entry order, and the lookups
// and searches of a repository over a small unsigned index.
#include <gtest/gtest.h>

#include "common/values/json_bridge.h"
#include "packages/package.h"
#include "packages/repo.h"
#include "packages/repo_order.h"
#include "packages/repo_request.h"
#include "test_support.h"
#include "text/regex.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// The matchers take two forms of the same entry: a parsed object for the plain functions and a
// document for the Doc functions.
SuperObjectPtr Entry(const std::string& json) { return SuperObject::Parse(json); }
JsonDoc EntryDoc(const std::string& json) { return JsonDoc::Parse(json); }

// Both forms, for the rules where they agree.
void ExpectBoth(const PackageRequest& request, const std::string& json, bool expected) {
  // Streaming the JSON into the failure message shows which entry broke the expectation when a
  // loop feeds many cases through here.
  EXPECT_EQ(EntryMatchesRequest(request, Entry(json)), expected) << json;
  EXPECT_EQ(EntryMatchesRequestDoc(request, EntryDoc(json)), expected) << json;
}

TEST(RepoRequest, RulesBothFormsShare) {
  // A request with no fields set matches every entry.
  PackageRequest any;
  ExpectBoth(any, R"({"package":"x"})", true);

  PackageRequest prod;
  // An entry matches a PROD request when its maturity is empty, is ALL, or lists PROD among
  // comma-separated items; the comparison is case-sensitive, so "prod" fails, and an entry with no
  // maturity member matches.
  prod.maturities = {"PROD"};
  for (const char* maturity : {"", "PROD", "ALL", "BETA,PROD"})
    ExpectBoth(prod, std::string(R"({"maturity":")") + maturity + "\"}", true);
  for (const char* maturity : {"prod", "DEV"}) ExpectBoth(prod, std::string(R"({"maturity":")") + maturity + "\"}", false);
  ExpectBoth(prod, R"({"package":"x"})", true);

  PackageRequest named;
  named.package = "editor";
  // With ignorePrefix the entry name is stripped before comparing: "org-editor" becomes "editor"
  // and matches, while "org-editor-beta" becomes "editor-beta" and does not.
  named.ignorePrefix = true;
  ExpectBoth(named, R"({"package":"editor"})", true);
  ExpectBoth(named, R"({"package":"org-editor"})", true);
  ExpectBoth(named, R"({"package":"org-editor-beta"})", false);

  PackageRequest chained;
  // The chained request must match too, so its section rule alone decides these two cases.
  chained.next = std::make_shared<PackageRequest>();
  chained.next->sections = {"base"};
  ExpectBoth(chained, R"({"section":"base"})", true);
  ExpectBoth(chained, R"({"section":"host"})", false);

  PackageRequest debian11;
  // The request asks for debian at version 11. A target range that admits 11 matches, and so do a
  // linux target, a list naming debian, and all. A range that excludes 11, a versioned linux
  // target, or a min_os_version of 12 above the requested 11 fails.
  debian11.osConditions = {OsCondition{"debian", {"11"}}};
  struct Case {
    const char* target;
    const char* minOs;
    bool expected;
  };
  for (const Case& c : {Case{"debian(>=10)", "", true}, Case{"debian(>10 <11)", "", false}, Case{"linux", "", true},
                        Case{"linux(>=3)", "", false}, Case{"debian", "12", false}, Case{"windows,debian", "", true},
                        Case{"all", "", true}})
    ExpectBoth(debian11, std::string(R"({"target_os":")") + c.target + R"(","min_os_version":")" + c.minOs + "\"}",
               c.expected);
  PackageRequest debian12 = debian11;
  // Raising the requested version to 12 satisfies the min_os_version that rejected version 11
  // above.
  debian12.osConditions[0].minParts = {"12"};
  ExpectBoth(debian12, R"({"target_os":"debian","min_os_version":"12"})", true);
  PackageRequest unversioned;
  // A request condition with no version accepts any version range on the entry's target.
  unversioned.osConditions = {OsCondition{"debian"}};
  ExpectBoth(unversioned, R"x({"target_os":"debian(>=10)"})x", true);
  // An unclosed parenthesis in the entry's target throws in both forms instead of counting as no
  // match.
  EXPECT_THROW(EntryMatchesRequest(debian11, Entry(R"({"target_os":"debian(>=10"})")), EPelkException);
  EXPECT_THROW(EntryMatchesRequestDoc(debian11, EntryDoc(R"({"target_os":"debian(>=10"})")), EPelkException);
}

TEST(RepoRequest, RulesTheFormsDifferOn) {
  // The object form treats a requested "all" architecture as matching any entry. The document form
  // matches only when the entry's own list contains "all".
  PackageRequest allArch;
  allArch.architectures = {"all"};
  EXPECT_TRUE(EntryMatchesRequest(allArch, Entry(R"({"architecture":"x64"})")));
  EXPECT_FALSE(EntryMatchesRequestDoc(allArch, EntryDoc(R"({"architecture":"x64"})")));
  EXPECT_TRUE(EntryMatchesRequestDoc(allArch, EntryDoc(R"({"architecture":"x64,all"})")));

  PackageRequest french;
  // The object form matches a locale against each item of the entry's comma list; the document
  // form does not match "en,fr" for "fr".
  french.locales = {"fr"};
  EXPECT_TRUE(EntryMatchesRequest(french, Entry(R"({"locale":"en,fr"})")));
  EXPECT_FALSE(EntryMatchesRequestDoc(french, EntryDoc(R"({"locale":"en,fr"})")));

  PackageRequest allOs;
  // A requested OS of "all" matches any target in the object form but not in the document form.
  allOs.osConditions = {OsCondition{"all"}};
  EXPECT_TRUE(EntryMatchesRequest(allOs, Entry(R"({"target_os":"debian"})")));
  EXPECT_FALSE(EntryMatchesRequestDoc(allOs, EntryDoc(R"({"target_os":"debian"})")));
}

TEST(RepoRequest, OsConditionTexts) {
  OsCondition c;
  // Versions split on dots into parts. ">=" sets an inclusive lower bound and "<" an exclusive
  // upper bound, so 10.2 becomes {"10","2"}.
  ParseOsCondition(c, "debian(>=10.2 <12)");
  EXPECT_EQ(c, (OsCondition{"debian", {"10", "2"}, true, {"12"}, false}));
  // Surrounding blanks are trimmed from the name.
  ParseOsCondition(c, " ubuntu ");
  EXPECT_EQ(c, (OsCondition{"ubuntu", {}, false, {}, false}));
  // An "=" comparison sets no bounds, so the result equals a bare name.
  ParseOsCondition(c, "centos(=7)");
  EXPECT_EQ(c, (OsCondition{"centos", {}, false, {}, false}));
  // Parsing into a condition that already holds values resets it; empty text gives the default
  // condition.
  ParseOsCondition(c, "");
  EXPECT_EQ(c, OsCondition{});
  try {
    ParseOsCondition(c, "linux(>=3.10");
    ADD_FAILURE();
  } catch (const EPelkException& error) {
    // The error text ends with the whole input, so a bad target can be traced from the message
    // alone.
    EXPECT_STREQ(error.what(), "Badly formed OS condition string: linux(>=3.10");
  }
  OsConditions list;
  // Duplicate names collapse into one condition, giving two entries here. The given version {"11"}
  // becomes both an inclusive lower and an inclusive upper bound on the unversioned debian.
  ParseOsConditions(list, {"debian", "debian", "ubuntu(>=20.04)"}, {"11"});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (OsCondition{"debian", {"11"}, true, {"11"}, true}));

  // An empty prefix drops everything up to the first dash, even a leading one ("-x" gives "x"). A
  // named prefix is dropped only when the name starts with it.
  for (auto [name, prefix, expected] : {std::tuple{"org-editor", "", "editor"}, {"editor", "", "editor"},
                                        {"org-editor", "org", "editor"}, {"other-editor", "org", "other-editor"},
                                        {"-x", "", "x"}})
    EXPECT_EQ(StripPackagePrefix(name, prefix), expected) << name << " " << prefix;
}

TEST(RepoOrder, EntriesSortByTheirKeysThenVersion) {
  auto order = [](std::vector<std::string> jsons) {
    std::vector<SuperObjectPtr> entries;
    for (const auto& json : jsons) entries.push_back(Entry(json));
    // Sorting with CompareEntries(a, b) > 0 puts the entry that compares greater first.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return CompareEntries(a, b) > 0; });
    std::string out;
    for (auto& e : entries) out += e->AsJson();
    return out;
  };
  // Windows compares above debian, so it comes first.
  EXPECT_EQ(order({R"({"target_os":"debian"})", R"({"target_os":"windows"})"}),
            R"({"target_os":"windows"}{"target_os":"debian"})");
  // An empty architecture sorts ahead of both named ones, and x64 comes before x86.
  EXPECT_EQ(order({R"({"architecture":"x86"})", R"({"architecture":""})", R"({"architecture":"x64"})"}),
            R"({"architecture":""}{"architecture":"x64"}{"architecture":"x86"})");
  // Versions compare as version numbers, not text: 1.10 is above 1.9, and both are above 1.0-2.
  EXPECT_EQ(order({R"({"version":"1.9"})", R"({"version":"1.10"})", R"({"version":"1.0-2"})"}),
            R"({"version":"1.10"}{"version":"1.9"}{"version":"1.0-2"})");
  // The document form agrees: at equal upstream versions the release decides, so 1.0-1 is less
  // than 1.0-2.
  EXPECT_LT(CompareEntriesDoc(EntryDoc(R"({"version":"1.0-1"})"), EntryDoc(R"({"version":"1.0-2"})")), 0);

  // With stripping on, the key is the name without its prefix, then target_os, two empty parts,
  // architecture and locale, joined by '+'.
  EXPECT_EQ(EntrySelectionKey(EntryDoc(R"({"package":"org-app","target_os":"debian","architecture":"x64","locale":"fr"})"), true),
            "app+debian+++x64+fr");
  // An empty entry's fallback is "fb-" followed by the SHA-256 hex of four dashes. Both forms must
  // produce that same text.
  std::string fallback = EntryFallbackUUIDDoc(EntryDoc("{}"));
  EXPECT_EQ(fallback, "fb-" + RunPython("import hashlib\nprint(hashlib.sha256(b'----').hexdigest(), end='')"));
  EXPECT_EQ(EntryFallbackUUID(Entry("{}")), fallback);
}

// What the index search needs of the one expression wrapper: caseless UTF-8 matching, and an
// error (which the search takes as no match) rather than a hang on a backtracking pattern.
TEST(RepoRegex, BacktrackingIsBounded) {
  // The nested quantifier can match "xaaa" quickly. On a long run of a's ending in b it backtracks
  // explosively, so the wrapper must raise ERegexError rather than run on.
  text::Regex regex("(a+)+$");
  EXPECT_TRUE(regex.Matches("xaaa"));
  EXPECT_THROW(regex.Matches(std::string(5000, 'a') + "b"), text::ERegexError);
  // An invalid pattern throws when it is built, not when it is matched.
  EXPECT_THROW(text::Regex("("), text::ERegexError);
  // Only with both the caseless and the UTF flags does the code point written as \x{e9} match the
  // two-byte upper-case form.
  EXPECT_TRUE(text::Regex("caf\\x{e9}", text::Regex::kCaseless | text::Regex::kUtf).Matches("CAF\xc3\x89"));
}

// A repository over an unsigned index (no signers: a store event that supplies none).
class RepoLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string index;
    auto add = [&](const std::string& fields) { index += fields + "\n\n"; };
    // Nine entries. Only this debian app carries "FIREWALL", which the keyword searches look for.
    add("package: app\nversion: 1.0\ntarget_os: debian\npackage_uuid: u-app-deb\ndescription: the FIREWALL");
    add("package: app\nversion: 1.0\ntarget_os: windows\npackage_uuid: u-app-win");
    // This is the only tool whose depends list has a bare "lib" item; 1.1 asks for lib(>=2) and
    // 2.0 for libx.
    add("package: tool\nversion: 1.0\ndepends: lib,tools");
    add("package: tool\nversion: 1.1\ndepends: lib(>=2)");
    // The uuid office-2 is what the "^office" expression and the uuid lookups hit.
    add("package: tool\nversion: 2.0\npackage_uuid: office-2\ndepends: libx");
    // The three BETA tools: the two 1.9 entries differ only in target_os, so they share a fallback
    // uuid.
    add("package: tool\nversion: 1.10\nmaturity: BETA");
    add("package: tool\nversion: 1.9\nmaturity: BETA\ntarget_os: debian");
    add("package: tool\nversion: 1.9\nmaturity: BETA\ntarget_os: ubuntu");
    // After its prefix is stripped, org-tool has the same selection key as tool.
    add("package: org-tool\nversion: 3.0\nmaturity: BETA");
    WriteFile(root / ".PackagesContent/Packages", index);
    repo = PelkRepo::Create(ServeCurrentIndex(root.Path(), server.Path()), false);
    repo->SetLocalRootPath(root.Path());
    // An event that returns no store leaves the index unfiltered and unmarked.
    repo->SetOnGetSignersCAStore([] { return crypto::X509StorePtr(); });
  }
  // Versions are joined by single blanks in list order, so each expectation also checks the order.
  static std::string Versions(const SuperObjectPtr& list) {
    std::string out;
    for (const SuperObjectPtr& e : list->Items()) out += (out.empty() ? "" : " ") + e->S("version");
    return out;
  }
  static std::string Versions(const JsonDoc& list) {
    std::string out;
    for (const Variant& e : list.Values()) out += (out.empty() ? "" : " ") + e.Doc().Find("version")->ToText();
    return out;
  }

  ScratchDir root, server;
  PelkRepoPtr repo;
};

TEST_F(RepoLookups, ByNameUuidAndNewest) {
  // With no request the first entry in sort order is returned, and windows sorts above debian.
  EXPECT_EQ(repo->FindPackageEntry("app", nullptr)->S("target_os"), "windows");
  JsonDoc doc;
  // The document form reports a hit through its return value and fills the caller's document.
  ASSERT_TRUE(repo->FindPackageEntryDoc("app", doc, nullptr));
  EXPECT_EQ(doc.Find("target_os")->ToText(), "windows");
  PackageRequest onDebian;
  onDebian.osConditions = {OsCondition{"debian", {"12"}}};
  // A request for debian 12 rules out the windows entry, leaving the debian one.
  EXPECT_EQ(repo->FindPackageEntry("app", &onDebian)->S("package_uuid"), "u-app-deb");
  // GetPackage builds a package from the entry that FindPackageEntry would choose for the same
  // request.
  EXPECT_EQ(repo->GetPackage("app", &onDebian)->GetPackageUUID(), "u-app-deb");
  // A missing name gives an empty list, a null entry, or false, depending on the form.
  EXPECT_EQ(repo->FindPackageEntries("absent", nullptr)->Length(), 0u);
  EXPECT_EQ(repo->FindPackageEntry("absent", nullptr), nullptr);
  EXPECT_FALSE(repo->FindPackageEntryDoc("absent", doc, nullptr));
  // Entries with a target_os come first and the BETA 1.10 comes last, so sort keys outrank
  // version. Only within 2.0, 1.1 and 1.0 does the version order show.
  EXPECT_EQ(Versions(repo->FindPackageEntries("tool", nullptr)), "1.9 1.9 2.0 1.1 1.0 1.10");

  EXPECT_EQ(repo->FindPackageEntryByUUID("office-2")->S("version"), "2.0");
  EXPECT_EQ(repo->GetPackageEntryByUUIDDoc("u-app-win").Find("target_os")->ToText(), "windows");
  // Entries without uuid are found by their fallback; two differing only in target_os share one:
  // the object map keeps the later, the document map the first.
  std::string shared = EntryFallbackUUIDDoc(EntryDoc(R"({"package":"tool","version":"1.9","maturity":"BETA"})"));
  EXPECT_EQ(repo->FindPackageEntryByUUID(shared)->S("target_os"), "ubuntu");
  EXPECT_EQ(repo->GetPackageEntryByUUIDDoc(shared).Find("target_os")->ToText(), "debian");
  EXPECT_EQ(repo->FindPackageEntryByUUID("nothing"), nullptr);

  std::string version;
  // The key is the six '+'-joined parts of EntrySelectionKey, all empty except the name. The
  // highest version among every entry with that key is reported.
  ASSERT_TRUE(repo->FindNewestVersion("tool+++++", version));
  EXPECT_EQ(version, "3.0") << "org-tool shares the key of tool";
  EXPECT_FALSE(repo->FindNewestVersion("none+++++", version));
  // A miss clears the output version rather than leaving the last value in it.
  EXPECT_EQ(version, "");

  PackageRequest tools;
  tools.package = "tool";
  tools.maturities = {"PROD"};
  // The PROD filter drops every BETA tool. The object form keeps sort order (2.0 1.1 1.0) while
  // the document form keeps index order (1.0 1.1 2.0).
  EXPECT_EQ(Versions(repo->FilterPackages(tools)), "2.0 1.1 1.0");
  JsonDoc filtered;
  EXPECT_TRUE(repo->GetFilteredPackagesDoc(tools, filtered));
  EXPECT_EQ(Versions(filtered), "1.0 1.1 2.0");

  // Cleared caches are rebuilt from the reloaded index.
  SuperObjectPtr before = repo->FindPackageEntry("app", nullptr);
  // Clearing reloads the index, so a fresh object is returned. The entry handed out before keeps
  // its own values.
  repo->ClearIndexCache();
  EXPECT_NE(repo->FindPackageEntry("app", nullptr), before);
  EXPECT_EQ(before->S("target_os"), "windows");
}

TEST_F(RepoLookups, Search) {
  using Options = PelkRepo::SearchOptions;
  // Empty options select all nine entries.
  EXPECT_EQ(repo->Search(Options{})->Length(), 9u);
  // Keyword matching ignores case, so "fire" finds "FIREWALL".
  EXPECT_EQ(repo->Search(Options{.keywords = "fire"})->Item(0)->S("package_uuid"), "u-app-deb");
  // The searched text begins with the package_uuid, so "^" anchors on office-2.
  EXPECT_EQ(Versions(repo->Search(Options{.keywords = "^office", .useRegex = true})), "2.0");
  // A pattern that fails to compile yields no entries instead of an error.
  EXPECT_EQ(repo->Search(Options{.keywords = "(", .useRegex = true})->Length(), 0u);
  // Depends are matched by whole items: "lib" finds neither lib(>=2) nor libx.
  EXPECT_EQ(Versions(repo->Search(Options{.depends = {"lib"}})), "1.0");
  EXPECT_EQ(repo->Search(Options{.sections = {"none"}})->Length(), 0u);

  PackageRequest prodTool;
  prodTool.package = "tool";
  prodTool.maturities = {"PROD"};
  EXPECT_EQ(Versions(repo->Search(Options{.request = &prodTool, .newestOnly = true})), "2.0");
  // olderOnly keeps every selected entry except the newest.
  EXPECT_EQ(Versions(repo->Search(Options{.request = &prodTool, .olderOnly = true})), "1.1 1.0");
  // Setting both flags cancels the narrowing, so all three are returned.
  EXPECT_EQ(Versions(repo->Search(Options{.request = &prodTool, .newestOnly = true, .olderOnly = true})),
            "2.0 1.1 1.0");
  // Marking writes newest_version, newest_package_uuid and a newest flag into each selected entry,
  // and only the 2.0 entry gets true.
  SuperObjectPtr marked = repo->Search(Options{.request = &prodTool, .markNewest = true});
  ASSERT_EQ(marked->Length(), 3u);
  for (const SuperObjectPtr& e : marked->Items()) {
    EXPECT_EQ(e->S("newest_version"), "2.0");
    EXPECT_EQ(e->S("newest_package_uuid"), "office-2");
    EXPECT_EQ(e->B("newest"), e->S("version") == "2.0");
  }
  repo->Search(Options{.request = &prodTool});
  // The marks were written into the index's own entries, so a later unmarked search that selects
  // them removes the marks from the list handed out earlier.
  EXPECT_FALSE(marked->Item(0)->HasMember("newest"));

  PackageRequest tool;
  tool.package = "tool";
  // One newest entry is kept per key: the two OS-bound 1.9 entries, 2.0, and the BETA 1.10, which
  // its maturity keeps apart from 2.0.
  EXPECT_EQ(Versions(repo->SearchDoc(Options{.request = &tool, .newestOnly = true})), "1.9 1.9 2.0 1.10");
  JsonDoc docMarked = repo->SearchDoc(Options{.request = &prodTool, .markNewest = true});
  // The third entry is not the newest one, yet it still carries the newest version's number.
  EXPECT_EQ(docMarked.Value(2).Doc().Find("newest_version")->ToText(), "2.0");
  EXPECT_FALSE(docMarked.Value(2).Doc().Find("newest")->AsBoolean());
  EXPECT_EQ(Versions(repo->SearchDoc(Options{.keywords = "FIRE"})), "1.0");
}

TEST_F(RepoLookups, SearchSeesEntriesChangedInPlace) {
  using Options = PelkRepo::SearchOptions;
  PackageRequest prodTool;
  prodTool.package = "tool";
  prodTool.maturities = {"PROD"};
  // Searches first, so that each change below meets what an earlier search kept.
  EXPECT_EQ(repo->Search(Options{.keywords = "spreadsheet"})->Length(), 0u);
  EXPECT_EQ(Versions(repo->Search(Options{.request = &prodTool, .newestOnly = true})), "2.0");

  // The entry returned by the uuid lookup is the index's own, so editing it changes what the next
  // keyword search sees.
  repo->FindPackageEntryByUUID("office-2")->SetS("description", "the spreadsheet");
  EXPECT_EQ(Versions(repo->Search(Options{.keywords = "SPREADSHEET"})), "2.0");

  SuperObjectPtr older;
  for (const SuperObjectPtr& entry : repo->GetPackages()->Items())
    if (entry->S("package") == "tool" && entry->S("version") == "1.1") older = entry;
  ASSERT_TRUE(older);
  older->SetS("version", "3.5");
  // Raising 1.1 to 3.5 makes it the newest PROD tool over 2.0, and the version text is searched as
  // a keyword too.
  EXPECT_EQ(Versions(repo->Search(Options{.request = &prodTool, .newestOnly = true})), "3.5");
  EXPECT_EQ(Versions(repo->Search(Options{.keywords = "3.5"})), "3.5");

  // A mark set by hand after the search that cleared the marks is cleared by the next one.
  older->SetB("newest", true);
  repo->Search(Options{.request = &prodTool});
  EXPECT_FALSE(older->HasMember("newest"));
}

// Searches over entries set by hand: each keyword gives the same entries in both forms, whether
// it lies inside one attribute or across the blank between two, and an entry that is not UTF-8
// never matches an expression.
TEST_F(RepoLookups, SearchTextsAcrossAttributesAndForms) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Each entry's fields go into both forms identically, so every case can expect the same packages
  // from Search and SearchDoc.
  const Fields entries[] = {
      {{"package_uuid", "u1"}, {"package", "a"}, {"version", "1"}, {"description", "alpha OFF"},
       {"_localized_description", "ICE beta"}},
      {{"package_uuid", "u2"}, {"package", "b"}, {"version", "1.0"}, {"description", "x"},
       {"_localized_description", "x"}},
      {{"package_uuid", "u3"}, {"package", "c"}, {"description", "\xFF office"}},
      {{"package", "d"}, {"name", "Caf\xC3\xA9"}, {"newest", "kept from elsewhere"}},
  };
  SuperObjectPtr objects = SuperObject::NewArray();
  auto documents = std::make_shared<JsonDoc>(JsonDoc::NewArray());
  for (const Fields& fields : entries) {
    SuperObjectPtr object = SuperObject::NewObject();
    JsonDoc document = JsonDoc::NewObject();
    for (const auto& [key, value] : fields) {
      object->SetMember(key, SuperObject::NewString(value));
      document.Set(key, Variant::Text(value));
    }
    objects->Append(object);
    documents->Add(Variant::Document(std::move(document)));
  }
  // The hand-made lists replace the loaded index in both forms.
  repo->SetPackages(objects);
  repo->SetPackagesDoc(documents);
  // Concatenating the single-letter package names turns each result into a short text such as
  // "ab".
  auto packages = [](const SuperObjectPtr& list) {
    std::string out;
    for (const SuperObjectPtr& e : list->Items()) out += e->S("package");
    return out;
  };
  auto packagesDoc = [](const JsonDoc& list) {
    std::string out;
    for (const Variant& e : list.Values()) out += e.Doc().Find("package")->ToText();
    return out;
  };
  struct Case {
    std::string keywords;
    bool useRegex;
    std::string found;
  };
  const Case cases[] = {
      {"off ice", false, "a"},   // description, blank, localized description
      {"1 alpha", false, "a"},   // version, blank, description
      {"x x", false, "b"},       // a localized description equal to the description
      {"1.0 x x", false, "b"},
      {"OFFICE", false, "c"},    // found as text in an entry that is not UTF-8
      {"office", true, ""},      // but not as an expression
      {"^u2 b  1\\.0 x x$", true, "b"},
      {" caf\xC3\x89", false, ""},  // ASCII letters only change case
      {"(?i)caf\xC3\xA9 ", true, "d"},
  };
  // Each keyword is run through both forms with the same options.
  for (const Case& c : cases) {
    PelkRepo::SearchOptions options{.keywords = c.keywords, .useRegex = c.useRegex};
    EXPECT_EQ(packages(repo->Search(options)), c.found) << c.keywords;
    EXPECT_EQ(packagesDoc(repo->SearchDoc(options)), c.found) << c.keywords;
  }
  // A mark the index came with is dropped by the first search that selects the entry.
  repo->Search(PelkRepo::SearchOptions{.keywords = "caf"});
  EXPECT_FALSE(objects->Item(3)->HasMember("newest"));
  // Entries added to the index handed out are searched too.
  SuperObjectPtr added = SuperObject::NewObject();
  added->SetMember("package", SuperObject::NewString("e"));
  added->SetMember("description", SuperObject::NewString("late office"));
  repo->GetPackages()->Append(added);
  // The entry appended to the handed-out list has no version, yet newestOnly still returns it as
  // the only entry for its name.
  EXPECT_EQ(packages(repo->Search(PelkRepo::SearchOptions{.keywords = "late", .newestOnly = true})), "e");
}

}  // namespace
}  // namespace rz::packages
