// The index update against nginx on loopback: download, HEAD probe, unpacking, the update lock
// between processes, stale part files, and archives that must not replace a good index.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/files.h"
#include "support/loopback_peers.h"
#include "packages/repo.h"
#include "test_support.h"

namespace rz::packages {
namespace {

using namespace rz::testing;

// nginx serves <root>/pelk as the repository.
class RepoUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers = new test::LoopbackPeers("peers.serve_nginx"); }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override { fs::create_directories(Served("")); }
  void TearDown() override { fs::remove_all(Served("")); }

  static std::string Served(const std::string& name) { return peers->Field("nginx_root") + "/pelk/" + name; }
  // The repository at the address given, or under a location of nginx that serves it slowly
  // ("slow/") or without Last-Modified ("undated/").
  static std::string Url(const std::string& location = "") { return peers->Url("http_port", location + "pelk", "http"); }
  // Publishes an index archive holding `index` as "Packages" and `extra` entries as they are.
  static void Publish(const std::string& index, const std::string& extra = "") {
    RunPython(R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".new", "w") as z:
    z.writestr("Packages", sys.argv[2])
    z.writestr("ssl/", "")
    if sys.argv[3]:
        z.writestr(sys.argv[3], "x")
os.replace(sys.argv[1] + ".new", sys.argv[1])
)", Quote(Served("Packages")) + " " + Quote(index) + " " + Quote(extra));
  }
  static void AgeServedIndex(int seconds) {
    fs::last_write_time(Served("Packages"), fs::last_write_time(Served("Packages")) - std::chrono::seconds(seconds));
  }
  // nginx logs a request after answering it: wait (boundedly) until `atLeast` are logged.
  static size_t Requests(const std::string& method, size_t atLeast = 0) {
    size_t count = CountRequests(method);
    for (int i = 0; i < 50 && count < atLeast; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      count = CountRequests(method);
    }
    return count;
  }
  static size_t CountRequests(const std::string& method) {
    std::string log = ReadFile(peers->Field("nginx_dir") + "/access.log");
    size_t count = 0;
    for (size_t at = log.find(method + " /pelk/Packages"); at != std::string::npos;
         at = log.find(method + " /pelk/Packages", at + 1))
      ++count;
    return count;
  }
  // An archive of `size` random bytes beside a small index: no compression makes it smaller.
  static void PublishLarge(const std::string& index, size_t size) {
    RunPython(R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1] + ".new", "w") as z:
    z.writestr("Packages", sys.argv[2])
    z.writestr("ssl/padding.bin", os.urandom(int(sys.argv[3])))
os.replace(sys.argv[1] + ".new", sys.argv[1])
)", Quote(Served("Packages")) + " " + Quote(index) + " " + std::to_string(size));
  }
  PelkRepoPtr Repo(const std::string& location = "") {
    auto repo = PelkRepo::Create(Url(location), false);
    repo->SetLocalRootPath(root.Path());
    repo->SetOnGetSignersCAStore([] { return crypto::X509StorePtr(); });
    return repo;
  }
  // Names left in the cache root besides the archive and its content.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(root.Path())) {
      std::string name = item.path().filename().string();
      if (name != "Packages" && name != ".PackagesContent") out.push_back(name);
    }
    return out;
  }

  static test::LoopbackPeers* peers;
  ScratchDir root;
};
test::LoopbackPeers* RepoUpdate::peers = nullptr;

TEST_F(RepoUpdate, DownloadsOnceThenProbesWithOneHead) {
  Publish("package: a\nversion: 1\n\npackage: b\nversion: 2\n");
  AgeServedIndex(60);
  auto repo = Repo();
  std::string message;
  EXPECT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_EQ(repo->GetPackages()->Length(), 2u);  // its first read probes the server again

  size_t gets = Requests("GET", 1), heads = Requests("HEAD", 1);
  EXPECT_TRUE(repo->Update(false, &message));
  EXPECT_EQ(message, "No need to update");
  EXPECT_EQ(Requests("HEAD", heads + 1), heads + 1);
  EXPECT_EQ(Requests("GET"), gets);
  EXPECT_EQ(repo->GetPackages()->Length(), 2u) << "the loaded index is kept";

  // A newer archive on the server is fetched and replaces the index.
  Publish("package: c\nversion: 3\n");
  EXPECT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_EQ(repo->GetPackages()->Item(0)->S("package"), "c");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, BadArchivesKeepThePreviousIndex) {
  Publish("package: good\nversion: 1\n");
  AgeServedIndex(60);
  auto repo = Repo();
  ASSERT_TRUE(repo->Update(false));
  SuperObjectPtr loaded = repo->GetPackages();

  struct Case {
    std::string name;
    std::function<void()> publish;
  };
  for (const Case& c : {Case{"not a zip", [] { WriteFile(Served("Packages"), "this is no archive"); }},
                        Case{"escaping entry", [] { Publish("package: evil\n", "../../escaped.txt"); }},
                        Case{"no index", [] {
                               RunPython("import zipfile, sys\nzipfile.ZipFile(sys.argv[1], 'w').writestr('other', 'x')",
                                         Quote(Served("Packages")));
                             }}}) {
    c.publish();
    std::string message;
    EXPECT_FALSE(repo->Update(false, &message)) << c.name;
    EXPECT_FALSE(message.empty()) << c.name;
    EXPECT_EQ(ReadFile(root / ".PackagesContent/Packages"), "package: good\nversion: 1\n") << c.name;
    EXPECT_FALSE(fs::exists(root / "Packages")) << c.name << ": the bad archive is fetched again next time";
    EXPECT_TRUE(Leftovers().empty()) << c.name;
    EXPECT_EQ(repo->GetPackages(), loaded) << c.name;
  }
  EXPECT_FALSE(fs::exists(fs::path(root.Path()).parent_path() / "escaped.txt"));
}

TEST_F(RepoUpdate, AnIndexOfAnyOtherDateIsUnpacked) {
  auto packageOf = [](const PelkRepoPtr& repo) { return repo->GetPackages()->Item(0)->S("package"); };
  // An archive downloaded without Last-Modified takes the time of its download.
  Publish("package: undated\nversion: 1\n");
  auto repo = Repo("undated/");
  std::string message;
  ASSERT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_EQ(packageOf(repo), "undated");

  // The server's copy, dated, is older than that download.
  Publish("package: dated\nversion: 1\n");
  AgeServedIndex(60);
  repo->SetRepoURL(Url());
  EXPECT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_EQ(packageOf(repo), "dated");

  // The server rolls its index back to an older one.
  Publish("package: restored\nversion: 1\n");
  AgeServedIndex(3600);
  EXPECT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_NE(message, "No need to update");
  EXPECT_EQ(packageOf(repo), "restored");
  EXPECT_TRUE(repo->Update(false, &message));
  EXPECT_EQ(message, "No need to update");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, AnIndexLargerThanItsReaderTakesIsRefusedBeforeItIsUnpacked) {
  Publish("package: good\nversion: 1\n");
  AgeServedIndex(60);
  auto repo = Repo();
  ASSERT_TRUE(repo->Update(false));
  SuperObjectPtr loaded = repo->GetPackages();
  // About 1 MB that inflates past the reader's bound: one deflated block of zeros, repeated.
  RunPython(R"(
import struct, sys, zlib
block, count = bytes(1 << 20), (1 << 10) + 1
compressor = zlib.compressobj(1, zlib.DEFLATED, -15)
piece = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
data = piece * count + zlib.compressobj(1, zlib.DEFLATED, -15).flush()
crc = 0
for _ in range(count):
    crc = zlib.crc32(block, crc)
name, size = b"Packages", len(block) * count
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), size, len(name), 0) + name
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data), size, len(name),
                      0, 0, 0, 0, 0, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(data), 0)
open(sys.argv[1], "wb").write(local + data + central + end)
)", Quote(Served("Packages")));
  std::string message;
  EXPECT_FALSE(repo->Update(false, &message));
  EXPECT_NE(message.find("archive too large"), std::string::npos) << message;
  EXPECT_EQ(ReadFile(root / ".PackagesContent/Packages"), "package: good\nversion: 1\n");
  EXPECT_EQ(repo->GetPackages(), loaded);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, ADrippingDownloadEndsAtItsDeadline) {
  // About 5 s at the slow location's 64 KiB/s; the deadline is 2 s plus what came at 1 MiB/s.
  // nginx sends its rate in bursts a second apart: a time-out of 2 s keeps those gaps from ending
  // the download as a silent one first.
  PublishLarge("package: a\nversion: 1\n", 320 << 10);
  auto repo = Repo("slow/");
  repo->SetDefaultTimeOutMS(2000);
  repo->SetDownloadFloorBytesPerSecond(1 << 20);
  std::string message;
  EXPECT_FALSE(repo->Update(true, &message));
  EXPECT_NE(message.find("not complete within"), std::string::npos) << message;
  EXPECT_TRUE(Leftovers().empty()) << "the lock and the partial file go";
}

TEST_F(RepoUpdate, AnUpdaterTiredOfWaitingDownloadsIntoAFileOfItsOwn) {
  std::string index = "package: a\nversion: 1\n";
  PublishLarge(index, 160 << 10);  // over 2 s each at the slow location
  AgeServedIndex(60);
  auto first = Repo("slow/"), second = Repo("slow/");
  second->SetIndexDownloadWaitMs(200);
  std::string firstMessage, secondMessage;
  bool firstDone = false, secondDone = false;
  std::thread holder([&] { firstDone = first->Update(false, &firstMessage); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first one holds the lock
  secondDone = second->Update(false, &secondMessage);
  holder.join();
  EXPECT_TRUE(firstDone) << firstMessage;
  EXPECT_TRUE(secondDone) << secondMessage;
  EXPECT_EQ(ReadFile(root / ".PackagesContent/Packages"), index);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, AnUpdateLockHeldElsewhereIsReported) {
  Publish("package: a\nversion: 1\n");
  auto repo = Repo();
  ASSERT_TRUE(repo->Update(false));
  // Content older than the archive needs unpacking, which needs the lock.
  fs::last_write_time(root / ".PackagesContent/Packages", fs::last_write_time(root / "Packages") - std::chrono::hours(1));
  UniqueFd held(open((root / "update.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(flock(held.Get(), LOCK_EX), 0);
  std::string message;
  EXPECT_FALSE(repo->Update(false, &message));
  EXPECT_EQ(message, "Unable to lock repo dir to unzip Packages when updating repository " + Url() +
                         " : Update in progress in another process or thread");
  held = UniqueFd();
  EXPECT_TRUE(repo->Update(false, &message)) << message;
}

// What a killed updater left goes once it is old: the archive on its way in, its ".part", and
// what earlier versions named otherwise. A young one may be another updater's, a foreign one is
// not the index's.
TEST_F(RepoUpdate, AbandonedDownloadsOfTheIndexAreCleared) {
  const struct {
    std::string name;
    bool old, cleared;
  } cases[] = {
      {"Packages.part", true, true},
      {"Packages.123-7f.download", true, true},
      {AsideFileName("Packages"), true, true},
      {AsideFileName("Packages") + ".part", true, true},
      {AsideFileName("Packages"), false, false},
      {AsideFileName("other"), true, false},
  };
  for (const auto& c : cases) {
    WriteFile(root / c.name, "half");
    if (c.old) fs::last_write_time(root / c.name, fs::file_time_type::clock::now() - std::chrono::minutes(3));
  }
  std::string message;
  EXPECT_FALSE(Repo()->Update(true, &message));  // nothing is published
  EXPECT_NE(message.find("404"), std::string::npos) << message;
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.name), !c.cleared) << c.name;
}

// The archive is put in place by the one writer: a replaced archive keeps its mode.
TEST_F(RepoUpdate, AReplacedIndexKeepsItsMode) {
  Publish("package: a\nversion: 1\n");
  AgeServedIndex(60);
  auto repo = Repo();
  std::string message;
  ASSERT_TRUE(repo->Update(false, &message)) << message;
  ASSERT_EQ(chmod((root / "Packages").c_str(), 0640), 0);
  Publish("package: b\nversion: 1\n");
  ASSERT_TRUE(repo->Update(false, &message)) << message;
  EXPECT_EQ(repo->GetPackages()->Item(0)->S("package"), "b");
  struct stat info {};
  ASSERT_EQ(stat((root / "Packages").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, ConcurrentProcessesLeaveOneConsistentContent) {
  std::string index;
  for (int i = 0; i < 2000; ++i) index += "package: p" + std::to_string(i) + "\nversion: 1\n\n";
  Publish(index);
  AgeServedIndex(60);
  std::vector<FILE*> tools;
  for (int i = 0; i < 4; ++i)
    tools.push_back(popen((RZ_REPO_TOOL " update " + Quote(root.Path()) + " " + Url() + " 2>&1").c_str(), "r"));
  for (FILE* tool : tools) {
    char line[512] = {};
    std::string output = fgets(line, sizeof line, tool) ? line : "";
    int status = pclose(tool);
    // Each either updated, found it done, or met the lock while another unpacked.
    EXPECT_TRUE(status == 0 || output.find("Update in progress") != std::string::npos) << output;
  }
  EXPECT_EQ(ReadFile(root / ".PackagesContent/Packages"), index);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RepoUpdate, PackageDownloadsCheckTheirDigest) {
  std::string payload(100000, 'p');
  WriteFile(Served("abc_1.0.pelk"), payload);
  WriteFile(peers->Field("nginx_root") + "/pelk-host/host1.pelk", "host package");
  std::string md5 = RunPython("import hashlib, sys\nprint(hashlib.md5(b'p' * 100000).hexdigest(), end='')");
  Publish("package: abc\nversion: 1.0\nsection: base\nfilename: abc_1.0.pelk\nmd5sum: " + md5 +
          "\n\npackage: host1\nversion: 1\nsection: host\nfilename: host1.pelk\n");
  auto repo = Repo();
  SuperObjectPtr packages = repo->GetPackages();
  ASSERT_EQ(packages->Length(), 2u);

  EXPECT_EQ(repo->DownloadPackage(packages->Item(0)), root / "abc_1.0.pelk");
  EXPECT_EQ(ReadFile(root / "abc_1.0.pelk"), payload);
  EXPECT_EQ(repo->DownloadPackageDoc(repo->GetPackagesDoc()->Value(1).Doc()), root / "host1.pelk");
  EXPECT_EQ(ReadFile(root / "host1.pelk"), "host package");

  // A corrupted file on the server fails its digest.
  fs::remove(root / "abc_1.0.pelk");
  WriteFile(Served("abc_1.0.pelk"), std::string(99999, 'p') + "q");
  EXPECT_THROW(repo->DownloadPackage(packages->Item(0)), EPelkException);

  // Files the index does not name are purged; names compare without letter case.
  WriteFile(root / "ABC_1.0.PELK", "kept");
  WriteFile(root / "obsolete.pelk", "gone");
  repo->PurgeObsoletePackageFiles();
  EXPECT_TRUE(fs::exists(root / "ABC_1.0.PELK"));
  EXPECT_FALSE(fs::exists(root / "obsolete.pelk"));
  fs::remove_all(peers->Field("nginx_root") + "/pelk-host");
}

// HttpGetBinary holds its body in memory: one of the limit's size comes whole, a byte more is
// refused by name, and a server that drips it ends at the repository's download deadline.
TEST_F(RepoUpdate, HttpGetBinaryHoldsABoundedBodyWithinTheDownloadDeadline) {
  auto repo = Repo();
  std::ofstream(Served("big.bin")).close();
  fs::resize_file(Served("big.bin"), PelkRepo::kHttpGetBinaryLimit);  // holes: no disk used
  EXPECT_EQ(repo->HttpGetBinary("/big.bin").size(), PelkRepo::kHttpGetBinaryLimit);
  fs::resize_file(Served("big.bin"), PelkRepo::kHttpGetBinaryLimit + 1);
  try {
    repo->HttpGetBinary("/big.bin");
    ADD_FAILURE() << "a body past the limit was held";
  } catch (const EPelkException& error) {
    EXPECT_STREQ(error.what(), "The reply is larger than 67108864 bytes");
  }

  // About 5 s at the slow location's 64 KiB/s; the deadline is 2 s plus what came at 1 MiB/s.
  WriteFile(Served("slow.bin"), std::string(320 << 10, 's'));
  auto slow = Repo("slow/");
  slow->SetDefaultTimeOutMS(2000);
  slow->SetDownloadFloorBytesPerSecond(1 << 20);
  try {
    slow->HttpGetBinary("/slow.bin");
    ADD_FAILURE() << "the dripping body was waited for";
  } catch (const EPelkException& error) {
    EXPECT_NE(std::string(error.what()).find("not complete within"), std::string::npos) << error.what();
  }
}

TEST(RepoPackageAddress, HostPackagesLiveBesideTheRepository) {
  // The address is all the entry decides; a file:// repository shows it without a server.
  ScratchDir served, root;
  WriteFile(served / "pelk-host/h.pelk", "host");
  WriteFile(served / "pelk/h.pelk", "plain");
  WriteFile(served / "PELK/h.pelk", "upper");
  struct Case {
    std::string repo, name, section, expected;
  };
  for (const Case& c : {Case{"pelk", "", "host", "host"}, Case{"pelk", "", "base", "plain"},
                        Case{"pelk", "pelk-host", "host", "plain"}, Case{"PELK", "", "host", "upper"}}) {
    auto repo = PelkRepo::Create("file://" + served / c.repo, false);
    repo->SetLocalRootPath(root.Path());
    if (!c.name.empty()) repo->SetName(c.name);
    std::string local = repo->DownloadPackageDoc(JsonDoc::Parse(R"({"filename":"h.pelk","section":")" + c.section + "\"}"));
    EXPECT_EQ(ReadFile(local), c.expected) << c.repo << " " << c.section;
  }
  // A hostile file name stays inside the cache root.
  auto repo = PelkRepo::Create("file://" + served / "pelk", false);
  repo->SetLocalRootPath(root.Path());
  WriteFile(served / "x.pelk", "outside");
  std::string local = repo->DownloadPackageDoc(JsonDoc::Parse(R"({"filename":"../x.pelk"})"));
  EXPECT_EQ(fs::path(local).parent_path(), fs::path(root.Path()));
}

}  // namespace
}  // namespace rz::packages
