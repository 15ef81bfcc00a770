// Control records: both readers over the same fixtures, the writer's layout, Deb822 as oracle.
#include "packages/control_records.h"

#include <gtest/gtest.h>

#include "common/progress.h"
#include "common/test_support.h"

namespace rz::packages {
namespace {

// Both readers' results as JSON, for one comparison per fixture.
std::string SuperJson(std::string_view text, std::string_view lang = "") {
  // Empty repository name and URL, no progress.
  return PackagesIndexToSuperArray(text, "", "", lang, nullptr)->AsJson();
}
std::string DocJson(std::string_view text, std::string_view lang = "") {
  return PackagesIndexToDocArray(text, "", "", lang, nullptr).ToJson();
}

TEST(ControlRecords, GrammarCases) {
  struct Case {
    const char* name;
    std::string text;
    const char* super;  // expected JSON of the second object model
    const char* doc;    // of the JSON document (nullptr: the same)
  };
  // A size that is not a whole number is dropped while installed_size becomes a number, a line
  // without a colon ends the reading but keeps earlier records, a continuation before any field is
  // lost, a comment inside a value is skipped, and the last of duplicate keys wins; in the NUL
  // case the length argument keeps the text going past the embedded NUL. Only the empty first line
  // differs between the models: the second object model keeps its leading line end.
  const Case cases[] = {
      {"records apart by several empty lines, no final line end", "a: 1\n\n\n\nb: 2", R"([{"a":"1"},{"b":"2"}])",
       nullptr},
      {"comment inside a value", "description: first\n# note\n second\n  third\n",
       R"([{"description":"first\nsecond\n third"}])", nullptr},
      {"empty first line", "d:\n next\n", R"([{"d":"\nnext"}])", R"([{"d":"next"}])"},
      {"key and value blanks", "My Key  :   spaced value  \n", R"([{"My Key":"spaced value"}])", nullptr},
      {"integer fields", "size: 12ab\ninstalled_size: 1024\nname: x\n", R"([{"installed_size":1024,"name":"x"}])",
       nullptr},
      {"syntax error stops", "a: 1\n\nb: 2\nnot a field\nc: 3\n", R"([{"a":"1"},{"b":"2"}])", nullptr},
      {"comments only", "# one\n# two\n\na: 1\n", R"([{"a":"1"}])", nullptr},
      {"duplicate key keeps the last", "a: 1\na: 2\n", R"([{"a":"2"}])", nullptr},
      {"continuation before any field", " lost\na: 1\n", R"([{"a":"1"}])", nullptr},
      {"CR LF line ends", "a: 1\r\nb: two\r\n more\r\n\r\nc: 3\r\n", R"([{"a":"1","b":"two\nmore"},{"c":"3"}])",
       nullptr},
      {"NUL ends the text", std::string("a: 1\n\nb: 2\0\n\nc: 3\n", 19), R"([{"a":"1"},{"b":"2"}])", nullptr},
      {"value with a colon", "url: https://x:1/y\n", R"([{"url":"https://x:1/y"}])", nullptr},
      {"empty text", "", "[]", nullptr},
  };
  // A null doc means the JSON document must give the same text as the second object model.
  for (const Case& c : cases) {
    EXPECT_EQ(SuperJson(c.text), c.super) << c.name;
    EXPECT_EQ(DocJson(c.text), c.doc ? c.doc : c.super) << c.name;
  }
  // A lone CR ends a line only for the second object model.
  EXPECT_EQ(SuperJson("a: 1\rb: 2\r"), R"([{"a":"1","b":"2"}])");
  // For the JSON document a lone CR is an ordinary character, so "b: 2" stays part of a's value.
  EXPECT_EQ(DocJson("a: 1\rb: 2\n"), R"([{"a":"1\rb: 2"}])");
}

// Each record gets the repository name and URL, and _localized_description takes description_fr
// when it is non-empty, falls back to description when it is empty, and is null when the record
// has neither.
TEST(ControlRecords, RepositoryKeysAndLocalizedDescription) {
  std::string text = "package: a\ndescription: plain\ndescription_fr: fran\xC3\xA7" "ais\n\n"
                     "package: b\ndescription: only\ndescription_fr:\n\npackage: c\n";
  const char* expected =
      R"([{"package":"a","description":"plain","description_fr":"français","_repo":"main","_repo_url":"https://r/pelk","_localized_description":"français"},)"
      R"({"package":"b","description":"only","description_fr":"","_repo":"main","_repo_url":"https://r/pelk","_localized_description":"only"},)"
      R"({"package":"c","_repo":"main","_repo_url":"https://r/pelk","_localized_description":null}])";
  EXPECT_EQ(PackagesIndexToSuperArray(text, "main", "https://r/pelk", "fr", nullptr)->AsJson(), expected);
  EXPECT_EQ(PackagesIndexToDocArray(text, "main", "https://r/pelk", "fr", nullptr).ToJson(), expected);
}

// Records of one shape keep one list of names between them; a change to one record (as the
// signer filter's mark) must leave the others as they were read.
TEST(ControlRecords, RecordsOfOneShapeStayIndependent) {
  // Records one, two and four share the order a, b; record three has b, a.
  const std::string text = "a: 1\nb: 2\n\na: 3\nb: 4\n\nb: 5\na: 6\n\na: 7\nb: 8\n";
  const char* read = R"([{"a":"1","b":"2"},{"a":"3","b":"4"},{"b":"5","a":"6"},{"a":"7","b":"8"}])";
  SuperObjectPtr objects = PackagesIndexToSuperArray(text, "", "", "", nullptr);
  JsonDoc docs = PackagesIndexToDocArray(text, "", "", "", nullptr);
  ASSERT_EQ(objects->AsJson(), read);
  ASSERT_EQ(docs.ToJson(), read);
  // Changes to the second and fourth records only; the expected texts show the first record, of
  // the same shape, left as read.
  objects->Item(1)->SetMember("trusted_signer", SuperObject::NewBoolean(true));
  objects->Item(3)->DeleteMember("a");
  docs.Value(1).Doc().Set("c", Variant::Int32(9));
  docs.Value(3).Doc().Delete("a");
  EXPECT_EQ(objects->AsJson(), R"([{"a":"1","b":"2"},{"a":"3","b":"4","trusted_signer":true},{"b":"5","a":"6"},{"b":"8"}])");
  EXPECT_EQ(docs.ToJson(), R"([{"a":"1","b":"2"},{"a":"3","b":"4","c":9},{"b":"5","a":"6"},{"b":"8"}])");
}

// A 1000-byte key and a 100000-byte value followed by a continuation line, which joins with a line
// end and loses its leading blank.
TEST(ControlRecords, HugeKeysAndValuesAreKeptWhole) {
  std::string key(1000, 'k'), value(100000, 'v');
  JsonDoc doc = PackagesIndexToDocArray(key + ": " + value + "\n continued\n", "", "", "", nullptr);
  ASSERT_EQ(doc.Count(), 1u);
  EXPECT_EQ(doc.Value(0).Doc().Find(key)->TextValue(), value + "\ncontinued");
}

TEST(ControlRecords, WriterOutputReadsBackEqual) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"package", "tis-demo"},
      {"description", "line one\r\nline two\rline three\n\nafter an empty line"},
      {"a_very_long_key_name_over_18", "v"},
      {"empty", ""},
      {"size", "123"},
  };
  // Keys are padded to 18 columns before ": ", and each line end in a value, CR LF, CR or LF,
  // starts a continuation line with one blank, an empty line becoming a lone blank; a longer key
  // is kept whole.
  std::string text = BuildControlText(fields);
  EXPECT_TRUE(text.starts_with("package           : tis-demo\ndescription       : line one\n line two\n line three\n \n after"))
      << text;
  // The writer ends the text without a final line end.
  EXPECT_NE(text.back(), '\n');
  JsonDoc doc = PackagesIndexToDocArray(text, "", "", "", nullptr);
  ASSERT_EQ(doc.Count(), 1u);
  const JsonDoc& record = doc.Value(0).Doc();
  // Reading back gives LF line ends whatever the value held.
  EXPECT_EQ(record.Find("description")->TextValue(), "line one\nline two\nline three\n\nafter an empty line");
  EXPECT_EQ(record.Find("a_very_long_key_name_over_18")->TextValue(), "v");
  EXPECT_EQ(record.Find("empty")->TextValue(), "");
  // size is read as a number since it holds only digits.
  EXPECT_EQ(record.Find("size")->AsInt64(), 123);
  EXPECT_EQ(PackagesIndexToSuperArray(text, "", "", "", nullptr)->Item(0)->S("description"),
            "line one\nline two\nline three\n\nafter an empty line");
  // Empty keys, keys holding a colon or a line end, and keys starting with a blank or # are
  // refused.
  for (const char* bad : {"", "a:b", "a\nb", " lead", "#x"})
    EXPECT_THROW(FormatControlField(bad, "v"), EPelkException) << bad;
}

// Counts reports and cancels at a chosen megabyte.
class RecordingProgress : public ProgressNotification {
 public:
  // cancelAt_ is compared with the current value Progress gets; -99 never matches, so such an
  // instance never cancels.
  explicit RecordingProgress(int64_t cancelAt) : cancelAt_(cancelAt) {}
  std::shared_ptr<ProgressNotification> NewNotification(std::string_view, std::string_view, int64_t, int32_t,
                                                        int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override { return canceled_; }
  void SetCanceled(bool value) override { canceled_ = value; }
  // Each report is kept in order; the one whose current equals cancelAt_ sets the flag that
  // GetCanceled returns.
  void Progress(int64_t current, int64_t total) override {
    reports.emplace_back(current, total);
    if (current == cancelAt_) canceled_ = true;
  }
  void ProgressMessage(std::string_view, int64_t, int64_t) override {}
  // Counted so the tests can check that the end is reported once, on cancel too.
  void Finish() override { ++finished; }

  std::vector<std::pair<int64_t, int64_t>> reports;
  int finished = 0;

 private:
  int64_t cancelAt_;
  bool canceled_ = false;
};

// Records of about 230 bytes until the text is over 3 MiB plus 1000 bytes, so the per-megabyte
// reports reach 3 and the first report's total is 3.
std::string ThreeMegabytes() {
  std::string text;
  for (int i = 0; text.size() < 3 * 1048576 + 1000; ++i)
    text += "package: p" + std::to_string(i) + "\ndescription: " + std::string(200, 'd') + "\n\n";
  return text;
}

// A file is read a piece at a time: records across the pieces' edges, long records, line ends of
// both kinds, and a NUL or a broken line far into the file end it as they end the text.
TEST(ControlRecords, FileReadsAsTheWholeText) {
  // Every third record ends its first line in CR LF, every seventh is followed by an extra CR LF
  // line between empty lines, and every fiftieth carries a long continuation line, the one for
  // record 50 being 1200000 bytes, over a megabyte.
  std::string body;
  for (int i = 0; body.size() < 2 * 1048576 + 5000; ++i) {
    body += "package: p" + std::to_string(i) + (i % 3 ? "\r\n" : "\n") + "description: x\n" +
            (i % 50 == 0 ? " " + std::string(i == 50 ? 1200000 : 300000, 'l') + "\n" : "") + (i % 7 ? "\n" : "\n\r\n\n");
  }
  test::ScratchDir dir;
  std::string file = dir / "Packages";
  // The body alone, with a NUL-started tail and a second copy after it, and with a line lacking a
  // colon before more records; the explicit length 11 keeps the NUL inside the text.
  for (const std::string& text : {body, body + std::string("\0tail: x\n\n", 11) + body, body + "no colon here\n\nafter: x\n"}) {
    test::WriteAll(file, text);
    // The second argument bounds the file's size: a limit of 1000 refuses the 3 MiB file below.
    EXPECT_EQ(PackagesIndexFileToSuperArray(file, 1ull << 30, "r", "u", "fr", nullptr)->AsJson(),
              PackagesIndexToSuperArray(text, "r", "u", "fr", nullptr)->AsJson());
    EXPECT_EQ(PackagesIndexFileToDocArray(file, 1ull << 30, "r", "u", "fr", nullptr),
              PackagesIndexToDocArray(text, "r", "u", "fr", nullptr));
  }
  RecordingProgress progress(-99);
  test::WriteAll(file, ThreeMegabytes());
  PackagesIndexFileToDocArray(file, 1ull << 30, "", "", "", &progress);
  // A report with total 3 before reading, then one per megabyte with total -1.
  EXPECT_EQ(progress.reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(progress.finished, 1);
  EXPECT_THROW(PackagesIndexFileToDocArray(file, 1000, "", "", "", nullptr), EPelkException);
}

TEST(ControlRecords, ProgressPerMegabyteAndCancel) {
  std::string text = ThreeMegabytes();
  RecordingProgress complete(-99);
  EXPECT_GT(PackagesIndexToDocArray(text, "", "", "", &complete).Count(), 10000u);
  EXPECT_EQ(complete.reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, -1}, {2, -1}, {3, -1}}));
  RecordingProgress completeSuper(-99);
  PackagesIndexToSuperArray(text, "", "", "", &completeSuper);
  // The second object model's reader gives one more report, {0, -1}, after the first.
  EXPECT_EQ(completeSuper.reports,
            (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {0, -1}, {1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(completeSuper.finished, 1);

  RecordingProgress canceling(2);
  // Cancelled at the report for megabyte 2: the reader throws EPelkUserCanceled, Finish still runs
  // once, and no report follows.
  EXPECT_THROW(PackagesIndexToDocArray(text, "", "", "", &canceling), EPelkUserCanceled);
  EXPECT_EQ(canceling.finished, 1);
  EXPECT_EQ(canceling.reports.back(), (std::pair<int64_t, int64_t>{2, -1}));
}

TEST(ControlRecords, CommonSubsetAgreesWithDeb822) {
  test::ScratchDir dir;
  std::string text =
      "Package: alpha\nVersion: 1.0-1\nDescription: short\n long line\n  indented\nDepends: a, b\n\n\n"
      "Package: beta\nSize: 42\nMaintainer: Jane <j@x.org>\nx-field : spaced key\n\n"
      "Package: gamma\nDescription: \xC3\xA9t\xC3\xA9\n";
  test::WriteAll(dir / "index", text);
  // Deb822 keeps a continuation line's leading blank after each line end; the script drops it to
  // match these readers.
  test::RunPython(
      "import json\nfrom debian.deb822 import Deb822\n"
      "with open('" + (dir / "index") + "', 'rb') as f:\n"
      "    records = [dict((k, v.replace('\\n ', '\\n')) for k, v in p.items())\n"
      "               for p in Deb822.iter_paragraphs(f, use_apt_pkg=False)]\n"
      "json.dump(records, open('" + (dir / "oracle.json") + "', 'w'), ensure_ascii=False, separators=(',', ':'))\n");
  // Only the lower-case "size" and "installed_size" become integers, so "Size" stays a text here.
  std::string oracle = test::ReadAll(dir / "oracle.json");
  // Compared as documents; on a mismatch both JSON texts are printed.
  EXPECT_EQ(PackagesIndexToDocArray(text, "", "", "", nullptr), JsonDoc::Parse(oracle)) << DocJson(text) << "\n" << oracle;
}

}  // namespace
}  // namespace rz::packages
