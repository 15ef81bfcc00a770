// File downloads from the server and the background request.
#include <gtest/gtest.h>

#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "common/files.h"
#include "common/paths.h"
#include "common/temp_files.h"
#include "common/test_support.h"
#include "crypto/digest.h"
#include "management_server_fixture.h"
#include "server/server_request_thread.h"

namespace rz::test {
namespace {

class ServerWget : public ManagementServerTest {
 protected:
  void SetUp() override {
    ManagementServerTest::SetUp();
    dir_ = GetUniqueTempName("", "rz-wget-", true, true);
    data_.resize(200000);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + i * 7 % 26);
    Control("POST", "_test/file?name=p1", data_);
  }
  std::string Wget(server::PelkServer& server, const std::string& hash = {}, const std::string& name = {}) {
    return server.Wget("api/v3/get_stripped_package", {Variant::Text("package_uuid"), Variant::Text("p1")}, dir_,
                       hash, name);
  }
  std::vector<std::string> Files() { return FindFiles(dir_, "*", false, false); }

  std::string dir_;
  std::string data_;
};

TEST_F(ServerWget, ReadsTheDispositionUnderATurkishLocale) {
  // There "I" and "i" are not two cases of one letter, and the name follows "FILE; FILENAME=" in any case.
  struct Turkish {
    Turkish() { ok = setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr; }
    ~Turkish() { setlocale(LC_ALL, "C"); }
    bool ok;
  } locale;
  ASSERT_TRUE(locale.ok) << "tr_TR.UTF-8 is missing: run scripts/install-deps.sh";
  server::PelkServerPtr server = NewServer();
  SetMode(R"({"disposition": "file; filename=\"stripped.pelk\""})");
  EXPECT_EQ(Wget(*server), dir_ + "/stripped.pelk");
}

TEST_F(ServerWget, NamesTheFileAfterTheServersDispositionOrThePath) {
  server::PelkServerPtr server = NewServer();
  // Without a disposition: the last segment of the path, without the query.
  EXPECT_EQ(Wget(*server), dir_ + "/get_stripped_package");
  EXPECT_EQ(FileToString(dir_ + "/get_stripped_package"), data_);

  SetMode(R"({"disposition": "file; filename=\"stripped.pelk\""})");
  EXPECT_EQ(Wget(*server), dir_ + "/stripped.pelk");
  EXPECT_EQ(FileToString(dir_ + "/stripped.pelk"), data_);
  EXPECT_EQ(Wget(*server, {}, "given.bin"), dir_ + "/given.bin");

  SetMode(R"({"disposition": "file; filename=\"../evil\""})");
  try {
    Wget(*server);
    FAIL();
  } catch (const EPelkException& error) {
    EXPECT_STREQ(error.what(), "Unsafe target filename in request header for pelkserver.wget");
  }
  EXPECT_FALSE(FileExists(dir_ + "/../evil"));
  EXPECT_EQ(Files().size(), 3u);  // no working file left behind

  // The probe and the download went on the server's one connection.
  std::vector<JournalEntry> journal = Journal();
  EXPECT_EQ(journal[0].method, "HEAD");
  EXPECT_EQ(journal[1].method, "GET");
  EXPECT_EQ(journal[1].peerPort, journal[0].peerPort);

  try {
    server->Wget("api/v3/get_stripped_package", {Variant::Text("package_uuid"), Variant::Text("none")}, dir_, {}, {});
    FAIL();
  } catch (const EPelkException& error) {
    EXPECT_STREQ(error.what(),
                 "Unable to get target filename and size for URL api/v3/get_stripped_package: http status 404.");
  }
  EXPECT_THROW(Wget(*server, "abc"), EPelkException);
}

TEST_F(ServerWget, ACutDownloadIsResumedWhenAHashIsGiven) {
  server::PelkServerPtr server = NewServer();
  SetMode(R"({"cut_after": 70000})");
  EXPECT_ANY_THROW(Wget(*server));
  EXPECT_TRUE(Files().empty());  // without a hash, nothing stays

  std::string hash = crypto::Sha256Hex(data_);
  EXPECT_ANY_THROW(Wget(*server, hash));
  struct stat info {};
  ASSERT_EQ(stat((dir_ + "/get_stripped_package.part").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 70000);
  EXPECT_EQ(Wget(*server, hash), dir_ + "/get_stripped_package");
  EXPECT_EQ(FileToString(dir_ + "/get_stripped_package"), data_);
  EXPECT_EQ(Journal().back().Header("Range"), "bytes=70000-");

  // A wrong hash fails and keeps the part for a later try.
  SetMode(R"({"cut_after": null})");
  EXPECT_THROW(Wget(*server, crypto::Sha256Hex("other"), "wrong.bin"), EPelkException);
  EXPECT_TRUE(FileExists(dir_ + "/wrong.bin.part"));
  EXPECT_FALSE(FileExists(dir_ + "/wrong.bin"));
}

// With a hash or without, a file the download replaces keeps its mode and owner, and a link in
// its place is refused, not replaced nor written through.
TEST_F(ServerWget, AReplacedFileKeepsItsModeAndOwnerAndALinkIsRefused) {
  server::PelkServerPtr server = NewServer();
  const std::string target = dir_ + "/get_stripped_package", elsewhere = dir_ + "/elsewhere";
  StringToFile(elsewhere, "kept");
  for (const std::string& hash : {std::string(), crypto::Sha256Hex(data_)}) {
    StringToFile(target, "old");
    chmod(target.c_str(), 0640);
    if (geteuid() == 0) { ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0); }
    EXPECT_EQ(Wget(*server, hash), target);
    EXPECT_EQ(FileToString(target), data_);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << hash;
    if (geteuid() == 0) { EXPECT_EQ(info.st_uid, 65534u) << hash; }

    unlink(target.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0);
    EXPECT_THROW(Wget(*server, hash), EPelkException) << hash;
    EXPECT_EQ(FileToString(elsewhere), "kept");
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << hash;
    unlink(target.c_str());
    // Without a hash nothing of the download stays; with one, its ".part" waits to be resumed.
    std::vector<std::string> left = Files();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"elsewhere"};
    if (!hash.empty()) expected.push_back("get_stripped_package.part");
    EXPECT_EQ(left, expected);
  }
}

TEST_F(ServerWget, AFailedConnectionLeavesTheServerUsable) {
  server::PelkServerPtr server = NewServer();
  server->SetServerCABundle(peers_->Field("client_cert"));
  EXPECT_ANY_THROW(Wget(*server));
  server->SetServerCABundle(peers_->Field("bundle"));
  EXPECT_EQ(Wget(*server), dir_ + "/get_stripped_package");
}

// A download that fails names its URL with the secrets of its query masked.
TEST_F(ServerWget, AFailedDownloadNamesItsUrlRedacted) {
  server::PelkServerPtr server = NewServer();
  SetMode(R"({"get_status": 503})");
  try {
    server->Wget("api/v3/get_stripped_package",
                 {Variant::Text("package_uuid"), Variant::Text("p1"), Variant::Text("token"), Variant::Text("s3cret")},
                 dir_, {}, {});
    FAIL();
  } catch (const EPelkException& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("get_stripped_package?package_uuid=p1&token=*** returned status 503"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_TRUE(Files().empty());
}

// A probe sent elsewhere: the file comes from there, on a client of its own and without the
// server's token; without a folder it lands in the user's temporary folder.
TEST_F(ServerWget, AProbeRedirectedElsewhereIsFetchedThereWithoutTheServersToken) {
  server::PelkServerPtr server = NewServer();
  server->SetUser("bob");
  server->SetToken("tok-1");
  std::string target =
      server->Wget("api/v3/redirect", {Variant::Text("to"), Variant::Text("other")}, "", {}, "moved.json");
  EXPECT_EQ(target, MakePath({GetUserTempDir(), "moved.json"}));
  std::string content = FileToString(target);
  unlink(target.c_str());
  EXPECT_NE(content.find("/api/v3/echo"), std::string::npos) << content;
  std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);  // HEAD here, HEAD there, GET there
  EXPECT_EQ(journal[0].Header("Authorization"), "Bearer tok-1");
  for (size_t i : {1, 2}) EXPECT_EQ(journal[i].origin, "other");
  EXPECT_EQ(journal[2].method, "GET");
  EXPECT_FALSE(journal[2].HasHeader("Authorization"));
}

class ServerBackground : public ManagementServerTest {};

TEST_F(ServerBackground, RunsOnItsOwnThreadAndCallsBackThere) {
  server::PelkServerPtr server = NewServer();
  server->SetUser("bob");
  server->SetToken("tok-bob");
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<int> statuses;
  bool otherThread = false;
  const std::thread::id caller = std::this_thread::get_id();
  server::ServerRequestCallback callback = [&](const std::string& id, const http::HttpResponse& response) {
    std::lock_guard<std::mutex> guard(lock);
    ids.push_back(id);
    statuses.push_back(response.status);
    otherThread = std::this_thread::get_id() != caller;
  };
  auto first = server->HttpRequestAsync("api/v3/echo", {Variant::Text("a"), Variant::Text("1"), Variant::Text("b"),
                                                        Variant::Text("x y")},
                                        callback, "POST", "{}", nullptr);
  auto again = server->HttpRequestAsync("api/v3/echo", {Variant::Text("a=1&b=x+y")}, callback, "POST", "{}", first);
  EXPECT_EQ(again, first);  // the same request is not started twice
  auto other = server->HttpRequestAsync("api/v3/echo", {Variant::Text("a=1&b=x+y")}, callback, "POST", "{\"n\":1}", first);
  EXPECT_NE(other, first);
  first->WaitFor();
  other->WaitFor();
  ASSERT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_TRUE(otherThread);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  for (const JournalEntry& entry : journal) {
    EXPECT_EQ(entry.path, "/api/v3/echo?a=1&b=x+y");
    EXPECT_EQ(entry.Header("Authorization"), "Bearer tok-bob");  // the caller's session
  }

  server::PelkServerPtr empty = server::PelkServer::Create();
  auto failed = empty->HttpRequestAsync("api/v3/echo", {}, nullptr, "GET", "", nullptr);
  failed->WaitFor();
  EXPECT_EQ(failed->Response().status, 400);
  EXPECT_EQ(failed->Response().content.rfind("Http client error: ", 0), 0u);
  EXPECT_EQ(failed->Response().url, "/api/v3/echo");
}

TEST_F(ServerBackground, AnOwnerMayLetGoOfTheThreadFromItsCallback) {
  server::PelkServerPtr server = NewServer();
  std::mutex lock;
  std::condition_variable done;
  std::shared_ptr<server::ServerRequestThread> held;
  bool called = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    held = server->HttpRequestAsync("api/v3/echo", {}, [&](const std::string&, const http::HttpResponse&) {
      std::lock_guard<std::mutex> inner(lock);
      held.reset();
      called = true;
      done.notify_all();
    }, "GET", "", nullptr);
  }
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return called; });
  EXPECT_FALSE(held);
}

TEST_F(ServerBackground, ATerminatedRequestDoesNotCallBack) {
  server::PelkServerPtr server = NewServer();
  std::mutex lock;
  std::condition_variable arrived;
  bool release = false;
  std::atomic<int> calls{0};
  // The request waits in the server's authorize hook until the test has asked it to stop.
  server->SetOnHttpAuthorize([&](http::HttpRequestState&, const std::string&) {
    std::unique_lock<std::mutex> guard(lock);
    arrived.wait(guard, [&] { return release; });
    return false;
  });
  auto thread = server->HttpRequestAsync(
      "api/v3/basic", {}, [&](const std::string&, const http::HttpResponse&) { ++calls; }, "GET", "", nullptr);
  thread->Terminate();
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  arrived.notify_all();
  thread->WaitFor();
  EXPECT_EQ(thread->Response().status, 401);
  EXPECT_EQ(calls, 0);
}

// A child forked while a request runs has no thread of it: its wait raises at once instead of
// waiting for a thread that ends in the parent only, and the parent's request completes.
TEST_F(ServerBackground, AForkedChildDoesNotWaitForTheParentsRequest) {
  server::PelkServerPtr server = NewServer();
  std::mutex lock;
  std::condition_variable changed;
  bool arrived = false, release = false;
  server->SetOnHttpAuthorize([&](http::HttpRequestState&, const std::string&) {
    std::unique_lock<std::mutex> guard(lock);
    arrived = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    return false;
  });
  auto thread = server->HttpRequestAsync("api/v3/basic", {}, nullptr, "GET", "", nullptr);
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return arrived; });
  }
  EXPECT_EQ(FailureInChild(
                [&] {
                  if (thread->Finished()) throw EPelkException("finished in the child");
                  thread->WaitFor();
                },
                20),
            "The server request runs in the process this one was forked from");
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
  }
  changed.notify_all();
  thread->WaitFor();
  EXPECT_EQ(thread->Response().status, 401);
}

// The interpreter ends a thread that asks for its lock while it finalises, by the unwind of
// pthread_exit: a callback into Python may end the request's thread so. The unwind must reach the
// thread's root, and a waiter still learns that the request is over.
TEST_F(ServerBackground, ACallbackThatEndsTheThreadLeavesNoWaiterWaiting) {
  server::PelkServerPtr server = NewServer();
  auto thread = server->HttpRequestAsync(
      "api/v3/echo", {}, [](const std::string&, const http::HttpResponse&) { pthread_exit(nullptr); }, "GET", "",
      nullptr);
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->Response().status, 200);
}

}  // namespace
}  // namespace rz::test
