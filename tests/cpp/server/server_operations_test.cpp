// Uploads, merges, deletions, stripped and host packages, signed host actions and the password
// policy of a server object, against the management-server double on loopback (it checks sizes,
// hashes and signatures with python3-cryptography).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "crypto/crypt_cert.h"
#include "crypto/pelk_signer.h"
#include "crypto/x509_store.h"
#include "crypto/digest.h"
#include "crypto/passwords.h"
#include "crypto/pki_fixture.h"
#include "http/http_response.h"
#include "management_server_fixture.h"
#include "packages/package.h"
#include "server/pelk_server.h"

namespace rz::server {
namespace {

// Each test starts from the same state: the double's accounts are reset to refuse admin and to
// grant edit_base_package on "app-*", and server_ is then made afresh by NewServer.
class ServerOperations : public test::ManagementServerTest {
 protected:
  void SetUp() override {
    ManagementServerTest::SetUp();
    // The accounts are configured before server_ is made, so the new server sees this
    // configuration from its first request.
    State(R"({"acls": {"admin": false, "edit_base_package": ["app-*"]}})");
    server_ = NewServer();
  }

  // Sets the double's accounts up afresh when given a configuration, and tells what they saw.
  static SuperObjectPtr State(const std::string& config = {}) {
    // An empty config makes this a GET that only reads what the double recorded. Any other config
    // is POSTed and replaces the state, and a POST also empties the double's journal of uploads
    // (see the merge test). Both replies are parsed as JSON.
    return SuperObject::Parse(Control(config.empty() ? "GET" : "POST", "_accounts/config", config));
  }

  std::string File(const std::string& name, const std::string& content) {
    // The content is written to a scratch path, and that path is returned for the upload calls to
    // read.
    std::string path = testing::Pki::Scratch(name);
    StringToFile(path, content);
    return path;
  }

  // A signer of the test PKI by name, with the intermediate in its chain.
  static std::shared_ptr<crypto::PelkSigner> Signer(const std::string& name) {
    // The key is loaded with an empty passphrase. The chain is name.crt followed by
    // intermediate.crt, so the checker can build a path from the leaf up to its root.
    return std::make_shared<crypto::PelkSigner>(
        crypto::CryptCert::Load(testing::Pki::Read(name + ".key"), crypto::ContentKind::PrivateKey, ""),
        crypto::LoadCertificatesFromPem(testing::Pki::Read(name + ".crt") + testing::Pki::Read("intermediate.crt")));
  }

  // A checker trusting the root named, the intermediate known for building chains.
  static std::shared_ptr<crypto::PelkSignatureChecker> Checker(const std::string& root) {
    auto store = std::make_shared<crypto::X509Store>();
    // The root is added with the first flag set. The intermediate, added with it cleared, only
    // helps link the leaf to whichever root is trusted.
    store->AddPem(testing::Pki::Read(root + ".crt"), true, false);
    store->AddPem(testing::Pki::Read("intermediate.crt"), false, false);
    return std::make_shared<crypto::PelkSignatureChecker>(store);
  }

  // The stripped form of package app-tool 1.0-1 (its control and setup.py), signed for code.
  std::string StrippedSignedPackage() {
    std::string source = testing::Pki::Scratch("app-tool");
    // A source directory is written holding the control of app-tool 1.0-1 in section base and a
    // setup.py, then read back as a package to build.
    packages::PelkPackage::Create("app-tool", "1.0-1", "base")->SaveControlToPath(source + "/", true);
    StringToFile(source + "/setup.py", "print('setup')\n");
    packages::PelkPackagePtr package = packages::PelkPackage::Create();
    package->ReadControlFromPath(source, false, false);
    packages::PelkPackagePtr built = packages::PelkPackage::Create();
    std::filesystem::create_directories(testing::Pki::Scratch("built"));
    // BuildPackage returns the path of the built file. Reading the control from that path gives an
    // object tied to the file, which is then signed with the code_signing key before its stripped
    // form is taken.
    built->ReadControlFromPath(package->BuildPackage(testing::Pki::Scratch("built"), {}, {}), false, false);
    built->SignPackage(*Signer("code_signing"), false, {}, {});
    return built->GetStrippedPackage();
  }

  PelkServerPtr server_;
};

TEST_F(ServerOperations, UploadsCarryTheirSizeAndHash) {
  // The 5000 bytes come back as the filesize the double recorded in the journal below.
  std::string package = File("tool_1.0_all.pelk", std::string(5000, 'p'));
  std::string message, uploaded;
  EXPECT_TRUE(server_->UploadPackage(package, message, uploaded, 0));
  // Both "x.pelk" and " : ok" come from the double's reply, not from the local file name.
  EXPECT_EQ(uploaded, "x.pelk");
  EXPECT_EQ(message, " : ok");

  std::string result, hash;
  std::string data = File("data.bin", "some data");
  // When the hash pointer is given, the hash is computed locally (SHA-256 of the content),
  // returned through it, and also comes back as the result.
  EXPECT_TRUE(server_->UploadFile(data, result, message, &hash));
  EXPECT_EQ(hash, crypto::Sha256Hex("some data"));
  EXPECT_EQ(result, hash);
  // A hash given by the caller is sent as it is, and the server's verdict is the message.
  std::string wrong = std::string(64, '0');
  EXPECT_FALSE(server_->UploadFile(data, result, message, &wrong));
  EXPECT_EQ(message, "bad hash");

  SuperObjectPtr uploads = State()->O("uploads");
  // Three entries: the package, the data file and the upload with the wrong hash.
  ASSERT_EQ(uploads->Length(), 3u);
  EXPECT_EQ(uploads->Item(0)->S("[1].filesize"), "5000");
  EXPECT_TRUE(uploads->Item(0)->Item(3)->AsBoolean());
  EXPECT_EQ(uploads->Item(1)->S("[1].filename"), "data.bin");
  EXPECT_TRUE(uploads->Item(1)->Item(3)->AsBoolean());

  // A missing file sends nothing.
  EXPECT_FALSE(server_->UploadPackage(testing::Pki::Scratch("missing.pelk"), message, uploaded, 0));
  // The file is read before any request is made, so the message names the file and the journal
  // stays at three entries.
  EXPECT_NE(message.find("missing.pelk"), std::string::npos);
  EXPECT_EQ(State()->O("uploads")->Length(), 3u);
}

TEST_F(ServerOperations, MergeSucceedsOnlyWhenTheServerMerged) {
  std::string package = File("tool_2.0_all.pelk", "zip");
  std::string message;
  EXPECT_TRUE(server_->MergeStrippedPackage("uuid-1", package, message));
  EXPECT_EQ(State()->O("uploads")->Item(0)->S("[1].old_package_uuid"), "uuid-1");
  // The message is built from the file name without its extension; a 403 reads "forbidden", while
  // any other failing status is given by number.
  State(R"({"merge_status": 403})");  // a fresh set-up: the journal of uploads starts again
  EXPECT_FALSE(server_->MergeStrippedPackage("uuid-1", package, message));
  EXPECT_EQ(message, "Upload error for tool_2.0_all : forbidden");
  State(R"({"merge_status": 500})");
  EXPECT_FALSE(server_->MergeStrippedPackage("uuid-1", package, message));
  EXPECT_EQ(message, "Upload error for tool_2.0_all : status 500");
}

TEST_F(ServerOperations, StrippedAndHostPackagesAreFetchedAsTheyAre) {
  static constexpr char kBytes[] = "PK\x03\x04 package bytes\0 and more";
  // sizeof minus one drops only the terminating NUL and keeps the one inside, so the comparisons
  // below also check that binary content survives unchanged.
  const std::string data(kBytes, sizeof kBytes - 1);
  const std::string uuid = "host 1/#?";  // a name a path must carry encoded
  Control("POST", "_test/file?name=uuid-7", data);
  // The file is stored under the percent-encoded form of uuid, which is the path the host-package
  // request must use.
  Control("POST", "_test/file?name=host%201%2F%23%3F", data);
  // With false the request goes to the stripped-package API with the uuid in its query. With true
  // it goes to /pelk-host/ plus the encoded uuid plus ".pelk", as the journal shows.
  EXPECT_EQ(server_->GetHostPackage("uuid-7", false), data);
  EXPECT_EQ(server_->GetHostPackage(uuid, true), data);
  std::vector<test::JournalEntry> journal = Journal();  // after the set-up of the accounts
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].path, "/api/v3/get_stripped_package?package_uuid=uuid-7");
  EXPECT_EQ(journal[2].path, "/pelk-host/host%201%2F%23%3F.pelk");
  EXPECT_THROW(server_->GetHostPackage("missing", true), http::EHTTPException);
}

TEST_F(ServerOperations, RemotePackageControlIsCheckedResignedAndMerged) {
  Control("POST", "_test/file?name=uuid-9", StrippedSignedPackage());
  std::shared_ptr<crypto::PelkSigner> signer = Signer("code_signing");
  std::string message;
  packages::PelkPackagePtr package = packages::PelkPackage::Create();
  ASSERT_TRUE(server_->ProcessRemotePackageControl("uuid-9", signer, Checker("root"), nullptr, nullptr, package,
                                                   message, "print('changed')\n", "", false))
      << message;
  // The stored package was 1.0-1; the processed one comes back as 1.0-2, holding the double's
  // server uuid and merged over uuid-9.
  EXPECT_EQ(package->GetVersion(), "1.0-2");
  EXPECT_EQ(package->GetStrAttribute("_server_uuid"), "00000000-0000-0000-0000-000000005e55");
  SuperObjectPtr uploads = State()->O("uploads");
  ASSERT_EQ(uploads->Length(), 1u);
  EXPECT_EQ(uploads->Item(0)->S("[1].old_package_uuid"), "uuid-9");

  // An editor that declines: nothing is built or sent, its message stays, the server is noted.
  package = packages::PelkPackage::Create();
  // Returning false with error set stops the process, and error becomes the message.
  auto decline = [](void*, const packages::PelkPackagePtr&, std::string& error) {
    error = "not today";
    return false;
  };
  EXPECT_FALSE(server_->ProcessRemotePackageControl("uuid-9", signer, Checker("root"), decline, nullptr, package,
                                                    message, "", "", false));
  EXPECT_EQ(message, "not today");
  // The server uuid is recorded on the package before the editor runs, so it is set even when the
  // editor declines.
  EXPECT_EQ(package->GetStrAttribute("_server_uuid"), "00000000-0000-0000-0000-000000005e55");
  EXPECT_EQ(State()->O("uploads")->Length(), 1u);

  // An empty message prefix accepts any message, since every string starts with "". rfind(x, 0) ==
  // 0 is a starts-with test.
  struct Case {
    const char* name;
    std::string uuid, root;
    bool withPackage;
    std::string message;  // its beginning
  } failures[] = {
      {"no package entry", "uuid-9", "root", false, "No PackageEntry instance for ProcessRemotePackageControl"},
      {"signer not trusted", "uuid-9", "other_root", true, ""},
      {"no such package", "uuid-0", "root", true, ""},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    package = c.withPackage ? packages::PelkPackage::Create() : nullptr;
    EXPECT_FALSE(server_->ProcessRemotePackageControl(c.uuid, signer, Checker(c.root), nullptr, nullptr, package,
                                                      message, "", "", false));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // None of the failing cases uploaded anything.
  EXPECT_EQ(State()->O("uploads")->Length(), 1u);
}

TEST_F(ServerOperations, PasswordPolicyFollowsTheServerOnce) {
  const std::string plainOnly = "abcdefghij";  // long enough for the plain policy only
  // The validator follows the server's policy. Under the complex policy the ten plain letters are
  // refused, while the 22-character mix of cases, digits and a sign passes.
  crypto::PasswordValidator& complex = server_->GetPasswordValidator();
  EXPECT_NE(complex.Validate(plainOnly), "");
  EXPECT_EQ(complex.Validate("Abcdefghij0123456789x!"), "");
  SetMode(R"({"global_config": "plain"})");
  // After SetMode the same object is returned and still refuses plainOnly: the policy is read once
  // per server object.
  EXPECT_EQ(&server_->GetPasswordValidator(), &complex);  // made once, kept as it is
  EXPECT_NE(server_->GetPasswordValidator().Validate(plainOnly), "");
  // A server that does not ask for complexity gets the plain policy.
  EXPECT_EQ(NewServer()->GetPasswordValidator().Validate(plainOnly), "");
}

TEST_F(ServerOperations, DeletionFailuresNameTheCause) {
  std::string message;
  SuperObjectPtr packages = SuperObject::Parse(R"(["a", "b"])");
  EXPECT_TRUE(server_->DeletePackages(packages, message));
  EXPECT_EQ(message, "deleted 2");
  // Pointing the server at port 1 on loopback makes the delete request fail, and the message then
  // starts with a fixed prefix.
  server_->SetPelkServerURL("http://127.0.0.1:1");
  EXPECT_FALSE(server_->DeletePackages(packages, message));
  EXPECT_EQ(message.rfind("Error deleting packages: ", 0), 0u) << message;
}

TEST_F(ServerOperations, HostActionsAreSignedPerHost) {
  std::shared_ptr<crypto::PelkSigner> signer = Signer("leaf");
  // The null entry is skipped, so only two actions are sent and counted.
  SuperObjectPtr hosts = SuperObject::Parse(R"(["host-1", null, "host-2"])");
  SuperObjectPtr args = SuperObject::Parse(R"({"force": true, "extra": {"n": 1}})");
  std::string message;
  server_->TriggerHostAction(hosts, "upgrade", args, "done", "Failed: %s", signer, message, false, true);
  EXPECT_EQ(message, "2 actions triggered");
  SuperObjectPtr actions = State()->O("actions");
  // The double keeps only actions whose signatures it verified, so two entries here means both
  // were signed correctly.
  ASSERT_EQ(actions->Length(), 2u);  // the double verified both signatures
  EXPECT_EQ(actions->Item(1)->S("uuid"), "host-2");
  EXPECT_TRUE(actions->Item(0)->B("force"));  // Args replaces a member of the same name
  EXPECT_TRUE(actions->Item(0)->B("notify_server"));

  struct Case {
    std::string reply;  // the double's answer: [status, body, content type]
    std::string message;
  } cases[] = {
      {R"([200, "{\"success\": false, \"msg\": \"no right\"}", "application/json"])", "no right"},
      {R"([200, "{\"success\": false}", "application/json"])", "Failed: Unknown error"},
      {R"([200, "{\"success\": true}", "application/json"])", "done"},
      {R"([200, "<html>not json</html>", "text/html"])", "Unknown error. Trigger action returned no result."},
      {R"([502, "<html>bad gateway</html>", "text/html"])", "Failed: "},
      {R"([200, "{\"msg\": \"50% %s %d\"}", "application/json"])", "Failed: 50% %s %d"},
  };
  for (const Case& c : cases) {
    // Each case replaces the double's reply to the action request. A "msg" in the reply is shown
    // as it is, while a failure without one fills the failure format with "Unknown error". A "msg"
    // holding % signs is put in once and is not formatted again.
    State(R"({"action_reply": )" + c.reply + "}");
    server_->TriggerHostAction(hosts, "upgrade", nullptr, "done", "Failed: %s", signer, message, false, false);
    // The message, or for a refused request its beginning (the rest is the request's own error).
    EXPECT_EQ(message.substr(0, c.message == "Failed: " ? 8 : std::string::npos), c.message) << c.reply;
    EXPECT_NE(message, c.message == "Failed: " ? "Failed: " : "") << c.reply;
  }

  // An empty host list sends nothing and leaves the message empty.
  server_->TriggerHostAction(SuperObject::NewArray(), "upgrade", nullptr, "done", "Failed: %s", signer, message,
                             false, false);
  EXPECT_EQ(message, "");
  // Without a signer no action is sent, and the message states why.
  server_->TriggerHostAction(hosts, "upgrade", nullptr, "done", "Failed: %s", nullptr, message, false, false);
  EXPECT_EQ(message, "Error: Unable to get private key to sign the actions");
}

TEST_F(ServerOperations, AccessRightsQuestions) {
  // The double grants edit_base_package for "app-*" and refuses admin.
  server_->SetUser("bob");
  // In section base, a name matching "app-*" is allowed, and so is an empty name. Section host is
  // refused.
  EXPECT_TRUE(server_->CanEditPackageSection("base", "app-editor"));
  EXPECT_FALSE(server_->CanEditPackageSection("base", "other"));
  EXPECT_TRUE(server_->CanEditPackageSection("base", ""));
  EXPECT_FALSE(server_->CanEditPackageSection("host", "app-editor"));
  EXPECT_FALSE(server_->HasAclRight("app-x", "edit_base_package"));  // its arrays hold names, not patterns
  EXPECT_TRUE(server_->HasAclRight("", "edit_base_package"));

  // The rights take each kind of value: Boolean false, Boolean true, a string, and an array
  // holding "*".
  State(R"({"acls": {"a": false, "b": true, "c": "text", "d": ["*"]}})");
  EXPECT_TRUE(server_->ReloadUserAcls());
  // The rights are taken in order. "a" is a Boolean and so decides at once (false) before "b" is
  // looked at. In the next line, "c" grants nothing for "x" and "b" then decides true.
  EXPECT_FALSE(server_->FilterByAclRight({"x"}, {"a", "b"}));  // a Boolean right decides at once
  EXPECT_TRUE(server_->FilterByAclRight({"x"}, {"c", "b"}));
  EXPECT_TRUE(server_->FilterByAclRight({}, {"c"}));
  // Unlike "app-*" above, "*" in an array grants every name.
  EXPECT_TRUE(server_->HasAclRight("anything", "d"));
  EXPECT_FALSE(server_->HasAclRight("v", "c"));
  EXPECT_TRUE(server_->HasAclRight("", "c"));
  State(R"({"acls": {"admin": false, "edit_base_package": ["app-*"]}})");
  EXPECT_TRUE(server_->ReloadUserAcls());

  int fired = 0;
  // The callback gets the rights before and after a reload.
  server_->SetOnUserAclsChanged([&](const SuperObjectPtr& before, const SuperObjectPtr& after) {
    ++fired;
    EXPECT_FALSE(before->B("admin"));
    EXPECT_TRUE(after->B("admin"));
  });
  // Reloading unchanged rights does not fire the callback; only the change to admin true fires it,
  // once.
  EXPECT_TRUE(server_->ReloadUserAcls());
  EXPECT_EQ(fired, 0);
  State(R"({"acls": {"admin": true}})");
  EXPECT_TRUE(server_->ReloadUserAcls());
  EXPECT_EQ(fired, 1);
  // With admin granted, any right name passes for any package.
  EXPECT_TRUE(server_->FilterByAclRight({"x"}, {"anything"}));
  server_->SetUser("");
  // With no user set, a right is refused even though the loaded rights grant admin.
  EXPECT_FALSE(server_->HasAclRight("", "admin"));
}

}  // namespace
}  // namespace rz::server

namespace rz::server {
namespace {

TEST_F(ServerOperations, ALoginHandsOverTheWholeReplyWhenAskedAndKeepsWhatItTells) {
  State(R"({"users": {"bob": "Bob-pw-1"}, "login_acls": true})");
  server_->SetUser("bob");
  std::string message;
  JsonDoc reply;
  // Method 0 lets the server choose the method. Passing a reply object asks for the whole login
  // reply, whose server uuid and token are checked below.
  EXPECT_EQ(server_->Login(0, message, true, "Bob-pw-1", "", "", &reply), LoginResult::Accepted);
  EXPECT_EQ(message, "");
  std::string json = reply.ToJson();
  EXPECT_NE(json.find(R"("server_uuid":"server-uuid-1")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("token":"tok-)"), std::string::npos) << json;
  EXPECT_EQ(server_->GetLoginMethod(), 1);  // chosen: a user without "@" and a password
  EXPECT_EQ(server_->GetRoles(), std::vector<std::string>{"admin_console"});
  EXPECT_EQ(server_->GetServerUUID(), "server-uuid-1");
  EXPECT_FALSE(server_->GetAuthOtpValidated());
  server_->Logout();

  // A method that does not exist sends nothing and says nothing.
  size_t logins = State()->O("logins")->Items().size();
  // Method 7 is refused before any request: the double's count of logins does not change.
  EXPECT_EQ(server_->Login(7, message, false, "Bob-pw-1", "", "", nullptr), LoginResult::Refused);
  EXPECT_EQ(message, "");
  EXPECT_EQ(State()->O("logins")->Items().size(), logins);
}

TEST_F(ServerOperations, OneLoginAtATimeAndTheOtherIsTurnedAway) {
  // The double holds each login for one second. Starting the second call after 300 ms makes it
  // begin while the first still runs.
  State(R"({"users": {"bob": "Bob-pw-1"}, "delay": 1.0})");
  server_->SetUser("bob");
  std::string messages[2];
  LoginResult results[2] = {};
  std::thread first([&] { results[0] = server_->Login(1, messages[0], false, "Bob-pw-1", "", "", nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  results[1] = server_->Login(1, messages[1], false, "Bob-pw-1", "", "", nullptr);
  first.join();
  // Which one came second is up to the scheduler; the second is told why it was turned away.
  int second = results[0] == LoginResult::AnotherLoginRunning ? 0 : 1;
  EXPECT_EQ(results[second], LoginResult::AnotherLoginRunning);
  EXPECT_EQ(results[1 - second], LoginResult::Accepted);
  EXPECT_EQ(messages[second], "");
  EXPECT_EQ(server_->GetAuthMethod(), "password");
  EXPECT_EQ(server_->GetLoginMethod(), 1);
  server_->Logout();
  // Logout clears the auth method that the accepted password login had set.
  EXPECT_EQ(server_->GetAuthMethod(), "");
}

}  // namespace
}  // namespace rz::server
