// The ini engine: reading rules, writes that keep the rest of the file, configparser as reader.
#include "common/settings/ini_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/exceptions.h"
#include "common/files.h"
#include "test_support.h"

namespace rz {
namespace {

using test::ReadAll;
using test::ScratchDir;
using test::WriteAll;

// CRLF line ends, ';' and '#' comments, a trailing space after the first value, a number past 32
// bits, a malformed integer and an empty value: each read and write test below leans on one of
// these.
constexpr const char* kFixture =
    "; leading comment\r\n"
    "[Global]\r\n"
    "Repo_Url = https://srv/pelk \r\n"
    "# inner comment\r\n"
    "flag=Yes\r\n"
    "count=12\r\n"
    "big=9000000000\r\n"
    "ratio=2.5\r\n"
    "bad=12ab\r\n"
    "\r\n"
    "[other]\r\n"
    "flag=off\r\n"
    "empty=\r\n";

TEST(KivInifiles, ReadsCaseInsensitivelyWithValueRules) {
  ScratchDir dir;
  WriteAll(dir / "a.ini", kFixture);
  KivInifiles ini(dir / "a.ini");
  // Section and key match in any case, and the trailing space of the stored value is not returned.
  EXPECT_EQ(ini.ReadString("GLOBAL", "repo_url", "d"), "https://srv/pelk");
  EXPECT_EQ(ini.ReadString("global", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("nosection", "flag", "d"), "d");
  // A key present with an empty value gives "", not the default.
  EXPECT_EQ(ini.ReadString("other", "empty", "d"), "");
  EXPECT_EQ(ini.ReadInteger("global", "count", 0), 12);
  EXPECT_EQ(ini.ReadInteger("global", "bad", 7), 7);
  // 9000000000 is past the 32-bit range, so ReadInteger falls back to its default just as it does
  // for "12ab"; ReadInt64 reads it.
  EXPECT_EQ(ini.ReadInteger("global", "big", 7), 7);
  EXPECT_EQ(ini.ReadInt64("global", "big", 7), 9000000000);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("global", "ratio", 0), 2.5);
  EXPECT_TRUE(ini.SectionExists("OTHER"));
  EXPECT_FALSE(ini.SectionExists("third"));
  EXPECT_TRUE(ini.ValueExists("other", "EMPTY"));
  // Names come back spelled as in the file and in file order, with comment and blank lines
  // skipped.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Global", "other"}));
  EXPECT_EQ(ini.ReadSection("global"), (std::vector<std::string>{"Repo_Url", "flag", "count", "big", "ratio", "bad"}));
  KivInifiles missing(dir / "none.ini");
  EXPECT_EQ(missing.ReadString("global", "x", "d"), "d");
}

TEST(KivInifiles, OpensOnlyARegularFileOfConfigurationSize) {
  // One byte over kConfigFileReadLimit; each refused path must fail with "Cannot read file <name>:
  // <reason>", while a link to a small regular file still reads.
  test::HostilePaths paths(kConfigFileReadLimit + 1, "[global]\nkey=linked\n");
  for (const auto& [name, reason] : paths.Refused()) {
    std::string message = test::FailureInChild([&, name = name] { KivInifiles ini(name); });
    EXPECT_TRUE(message.starts_with("Cannot read file " + name + ": " + reason)) << message;
  }
  EXPECT_EQ(KivInifiles(paths.link).ReadString("global", "key", ""), "linked");
  EXPECT_FALSE(KivInifiles(paths.dir / "missing.ini").SectionExists("global")) << "a missing file reads as empty";
}

TEST(KivInifiles, AFileThatCannotBeOpenedReadsAsEmptyButIsNeverSavedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  ScratchDir dir;
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);  // others may replace files in it
  const std::string name = dir / "private.ini";
  WriteAll(name, kFixture);
  chmod(name.c_str(), 0600);
  // In both save modes the read gives the default, the failure message is the same, and the
  // root-owned file keeps every byte.
  for (bool saveEachWrite : {true, false}) {
    std::string message = test::FailureInChild([&] {
      // Groups and gid go first: once the uid is no longer root, the process may not change them.
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        throw std::runtime_error("cannot become nobody");
      KivInifiles ini(name, saveEachWrite);
      if (ini.ReadString("global", "flag", "default") != "default") throw std::runtime_error("read a value");
      ini.WriteString("global", "added", "1");
      ini.UpdateFile();
    });
    EXPECT_EQ(message, "Cannot open file " + name + ": Permission denied") << saveEachWrite;
    EXPECT_EQ(ReadAll(name), kFixture) << saveEachWrite;
  }
}

TEST(KivInifiles, BooleanWords) {
  ScratchDir dir;
  WriteAll(dir / "b.ini", "[s]\na=Yes\nb=ON\nc=TRUE\nd=Off\ne=2\nf=y\ng=\nh=0\n");
  KivInifiles ini(dir / "b.ini");
  // -1 marks a word ReadBool does not know ("2", "y", empty, absent); reading with both defaults
  // shows the default comes back unchanged.
  const std::pair<const char*, int> cases[] = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}, {"e", -1},
                                               {"f", -1}, {"g", -1}, {"h", 0}, {"absent", -1}};
  for (auto [key, expected] : cases) {
    EXPECT_EQ(ini.ReadBool("s", key, true), expected == -1 ? true : expected == 1) << key;
    EXPECT_EQ(ini.ReadBool("s", key, false), expected == -1 ? false : expected == 1) << key;
  }
}

TEST(KivInifiles, WritesKeepEverythingElseByteForByte) {
  ScratchDir dir;
  WriteAll(dir / "w.ini", kFixture);
  KivInifiles ini(dir / "w.ini");
  // The key keeps its written spelling "Repo_Url"; only the value, with its trailing space, is
  // replaced.
  ini.WriteString("GLOBAL", "REPO_URL", "https://other/pelk");
  ini.WriteString("global", "added", "1");
  ini.WriteInt64("new section", "n", -5);
  std::string expected(kFixture);
  expected.replace(expected.find("https://srv/pelk "), 17, "https://other/pelk");
  // 10 is the length of "bad=12ab\r\n": a new key goes after the section's last key, before the
  // blank line, and uses the file's CRLF.
  expected.replace(expected.find("bad=12ab\r\n") + 10, 0, "added=1\r\n");
  expected += "\r\n[new section]\r\nn=-5\r\n";
  EXPECT_EQ(ReadAll(dir / "w.ini"), expected);

  ini.DeleteKey("global", "added");
  ini.EraseSection("new section");
  expected.replace(expected.find("added=1\r\n"), 9, "");
  // Erasing the section removes its header and lines but leaves the blank line that went before
  // it.
  expected.erase(expected.find("[new section]"));
  EXPECT_EQ(ReadAll(dir / "w.ini"), expected);
  // A newline in a value, ']' in a section or '=' in a key would be read back as other lines or
  // names, so each write throws.
  EXPECT_THROW(ini.WriteString("global", "k", "a\nevil=1"), EPelkException);
  EXPECT_THROW(ini.WriteString("a]b", "k", "v"), EPelkException);
  EXPECT_THROW(ini.WriteString("s", "k=x", "v"), EPelkException);
}

TEST(KivInifiles, WritesOnlyWhenChanged) {
  ScratchDir dir;
  WriteAll(dir / "c.ini", "[s]\ntext=a\nnum=xx\nflag=yes\n");
  KivInifiles ini(dir / "c.ini");
  // Absent and equal to the default: nothing is written and the key is not created.
  EXPECT_FALSE(ini.WriteStringIfChanged("s", "absent", "d", "d"));
  EXPECT_FALSE(ini.ValueExists("s", "absent"));
  EXPECT_TRUE(ini.WriteStringIfChanged("s", "absent", "v", "d"));
  EXPECT_TRUE(ini.WriteStringIfChanged("s", "text", "b", "b"));
  EXPECT_FALSE(ini.WriteStringIfChanged("s", "text", "b", "z"));
  // "xx" reads as the default 3, which equals the new value, so the stored text is left as it is.
  EXPECT_FALSE(ini.WriteIntegerIfChanged("s", "num", 3, 3));
  EXPECT_EQ(ini.ReadString("s", "num", ""), "xx");
  EXPECT_TRUE(ini.WriteIntegerIfChanged("s", "num", 4, 3));
  // "yes" reads as true, so writing true changes nothing; writing false then stores "0".
  EXPECT_FALSE(ini.WriteBoolIfChanged("s", "flag", true, false));
  EXPECT_EQ(ini.ReadString("s", "flag", ""), "yes");
  EXPECT_TRUE(ini.WriteBoolIfChanged("s", "flag", false, false));
  // LF line ends are kept, and the new key lands after the last one.
  EXPECT_EQ(ReadAll(dir / "c.ini"), "[s]\ntext=b\nnum=4\nflag=0\nabsent=v\n");
}

TEST(KivInifiles, NamesAndValuesMatchAsTheyReadBackSoARepeatedWriteChangesNothing) {
  struct Row {
    const char *before, *section, *key, *value, *after;
  } rows[] = {
      {"[s]\nt= v\n", "s", "t", " v", "[s]\nt= v\n"},
      {"[s]\nt = old\n", "s", "t", "  v", "[s]\nt =  v\n"},
      {"[s]\nt = old\n", "s", "t", "v", "[s]\nt = v\n"},
      {"[ s ]\nk=1\n", " s\t", "\tk ", "2", "[ s ]\nk=2\n"},
      {"", " s ", " k ", "v \t", "[s]\nk=v \t\n"},
      {"[s]\n", "s", "k", "a=b;c", "[s]\nk=a=b;c\n"},
  };
  ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before + std::string(" <- ") + row.value);
    WriteAll(dir / "r.ini", row.before);
    KivInifiles ini(dir / "r.ini");
    // Three writes in a row: after the first, each must leave the bytes as they are.
    for (int i = 0; i < 3; ++i) ini.WriteString(row.section, row.key, row.value);
    EXPECT_EQ(ReadAll(dir / "r.ini"), row.after);
    // ReadBack gives the value as the reader would return it, so a write compares with what a read
    // would find.
    EXPECT_EQ(ini.ReadString(row.section, row.key, "d"), KivInifiles::ReadBack(row.value));
    EXPECT_FALSE(ini.WriteStringIfChanged(row.section, row.key, row.value, ""));
  }
  // A key the reader would take for a comment, or whose byte-order mark it would drop, is
  // refused; and an erased section leaves no copy.
  KivInifiles ini(dir / "r.ini");
  for (const char* key : {";k", " #k", "\xEF\xBB\xBFk", "\t\xEF\xBB\xBF"})
    EXPECT_THROW(ini.WriteString("s", key, "v"), EPelkException) << key;
  WriteAll(dir / "d.ini", "[s]\nk=1\n[o]\na=1\n[ S ]\nk=2\n");
  KivInifiles copies(dir / "d.ini");
  // Trimmed and without regard to case, " s " matches both "[s]" and "[ S ]", and both go.
  copies.EraseSection(" s ");
  EXPECT_EQ(ReadAll(dir / "d.ini"), "[o]\na=1\n");
}

TEST(KivInifiles, WrittenFilesReadBackInConfigparser) {
  ScratchDir dir;
  KivInifiles ini(dir / "new.ini");
  ini.WriteString("global", "repo_url", "https://srv/pelk?a=%20b");
  ini.WriteString("global", "spaced", "  padded value");
  ini.WriteBool("global", "flag", true);
  ini.WriteFloat("other", "ratio", 0.1);
  ini.WriteString("other", "unicode", "\xC3\xA9t\xC3\xA9");
  WriteAll(dir / "check.py",
           "import configparser, sys\n"
           "c = configparser.RawConfigParser()\n"
           "c.read(sys.argv[1], encoding='utf-8')\n"
           "assert c.get('global', 'repo_url') == 'https://srv/pelk?a=%20b'\n"
           "assert c.get('global', 'spaced') == 'padded value'\n"
           "assert c.getboolean('global', 'flag') is True\n"
           "assert c.getfloat('other', 'ratio') == 0.1\n"
           "assert c.get('other', 'unicode') == '\xC3\xA9t\xC3\xA9'\n");
  // RawConfigParser does no '%' interpolation; configparser strips the leading spaces of "  padded
  // value". std::system returns 0 only when every assert in the script passes.
  EXPECT_EQ(std::system(("/usr/bin/python3 " + (dir / "check.py") + " " + (dir / "new.ini")).c_str()), 0);
}

}  // namespace
}  // namespace rz
