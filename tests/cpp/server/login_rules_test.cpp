// The pure rules of logins and rights: the automatic method, package-name patterns, and the
// per-process client files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/files.h"
#include "server/default_client_files.h"
#include "server/login_methods.h"
#include "server/name_pattern.h"

namespace rz::server {
namespace {

TEST(LoginMethod, AutomaticChoice) {
  struct Case {
    uint8_t asked;
    const char* user;
    bool password;
    uint8_t chosen;
  } cases[] = {
      {kLoginAutomatic, "bob", true, kLoginPassword},
      {kLoginAutomatic, "bob", false, kLoginOidc},
      {kLoginAutomatic, "bob@corp.test", true, kLoginKerberosPassword},
      {kLoginAutomatic, "Me@Corp.Test", false, kLoginKerberos},  // the process's own account, any case
      {kLoginAutomatic, "other@corp.test", false, kLoginOidc},
      {kLoginToken, "bob", true, kLoginToken},
      {kLoginCertificate, "bob@corp.test", false, kLoginCertificate},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveLoginMethod(c.asked, c.user, c.password, "me@corp.test"), c.chosen) << c.user;
}

TEST(NamePattern, WildcardsAndEdges) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"app-*", "app-editor", true}, {"app-*", "app-", true},      {"app-*", "other", false},
      {"*", "", true},               {"*", "x", true},             {"", "", false},
      {"", "x", false},              {"a?c", "abc", true},         {"a?c", "ac", false},
      {"a**c", "abbbc", true},       {"*b*b*", "abxbx", true},     {"App-*", "app-x", false},
      {"x", "x", true},              {"*.pelk", "a.b.pelk", true}, {"a*b", "aXbXc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesNamePattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(DefaultClientFiles, PerProcessOwnerOnlyAndNeverThroughALink) {
  DefaultClientFiles files = DefaultClientFilesFor("app", "https://srv.test", "bob");
  EXPECT_NE(files.certificate.find("/tc-"), std::string::npos);
  EXPECT_EQ(files.certificate.substr(files.certificate.size() - 4), ".crt");
  EXPECT_EQ(files.key.substr(0, files.key.size() - 4), files.certificate.substr(0, files.certificate.size() - 4));
  DefaultClientFiles alice = DefaultClientFilesFor("app", "https://srv.test", "alice");
  EXPECT_NE(alice.certificate, files.certificate);

  // One key password per user for the life of the process.
  EXPECT_EQ(DefaultClientKeyPassword(files).str(), DefaultClientKeyPassword(files).str());
  EXPECT_NE(DefaultClientKeyPassword(files).str(), DefaultClientKeyPassword(alice).str());

  // An existing key readable by others is replaced by one readable by its owner only.
  { std::ofstream(files.key) << "old key"; }
  ASSERT_EQ(chmod(files.key.c_str(), 0644), 0);
  WriteDefaultClientFiles(files, "certificate", "secret key");
  for (const std::string& name : {files.certificate, files.key}) {
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(FileToString(files.key), "secret key");

  // A link planted where the certificate goes is refused, its target and the pair left alone.
  std::string target = files.key + ".target";
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(unlink(files.certificate.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), files.certificate.c_str()), 0);
  EXPECT_ANY_THROW(WriteDefaultClientFiles(files, "new certificate", "new key"));
  EXPECT_EQ(FileToString(target), "untouched");
  EXPECT_EQ(FileToString(files.key), "secret key");

  DeleteDefaultClientFiles(files);
  EXPECT_NE(access(files.key.c_str(), F_OK), 0);
  EXPECT_NE(access(files.certificate.c_str(), F_OK), 0);
  EXPECT_EQ(FileToString(target), "untouched");
  unlink(target.c_str());
}

}  // namespace
}  // namespace rz::server
