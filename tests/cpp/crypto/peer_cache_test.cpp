// The peer cache: message and bearer authentication, the cache folders, and a download through
// the process-wide process from a peer on loopback while other threads replace and free it.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/pelk_wget.h"
#include "crypto/peer_cache_process.h"
#include "crypto/peer_cache_protocol.h"
#include "crypto/peer_cache_store.h"

namespace rz {
namespace {

using namespace peercache;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/rz-peercache-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `size` pseudo-random bytes and returns their SHA-256 in hexadecimal.
std::string WriteFile(const std::string& path, size_t size, unsigned seed = 1) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(size, '\0');
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << data;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TEST(PeerKey, MessagesOnlyDecodeWithTheSameSecret) {
  PeerKey key("shared secret"), other("another secret");
  Message answer;
  answer.kind = MessageKind::Answer;
  answer.nonce = 42;
  answer.sender = 7;
  answer.hash = std::string(32, '\x5a');
  answer.size = 123456789;
  answer.ipv4 = 0x0100007f;
  answer.port = 8099;
  std::string datagram = key.Encode(answer);

  std::optional<Message> decoded = key.Decode(datagram);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, MessageKind::Answer);
  EXPECT_EQ(decoded->nonce, 42u);
  EXPECT_EQ(decoded->hash, answer.hash);
  EXPECT_EQ(decoded->size, 123456789u);
  EXPECT_EQ(decoded->ipv4, 0x0100007fu);
  EXPECT_EQ(decoded->port, 8099);

  EXPECT_FALSE(other.Decode(datagram));
  for (size_t at : {size_t{0}, size_t{5}, size_t{20}, datagram.size() - 1}) {
    std::string tampered = datagram;
    tampered[at] ^= 1;
    EXPECT_FALSE(key.Decode(tampered)) << "byte " << at;
  }
  EXPECT_FALSE(key.Decode(datagram.substr(0, datagram.size() - 1)));
  EXPECT_FALSE(key.Decode(""));
}

TEST(PeerKey, BearersOpenOneHashForAWhile) {
  PeerKey key("shared secret"), other("another secret");
  const std::string hash(64, 'a'), otherHash(64, 'b');
  const int64_t now = 1'700'000'000;
  std::string bearer = key.BearerFor(hash, now);
  EXPECT_TRUE(key.CheckBearer(hash, bearer, now));
  EXPECT_TRUE(key.CheckBearer(std::string(64, 'A'), bearer, now + kBearerWindowSeconds));
  struct Case {
    const char* what;
    const PeerKey& key;
    std::string hash;
    std::string bearer;
    int64_t now;
  } refused[] = {
      {"other secret", other, hash, bearer, now},
      {"other hash", key, otherHash, bearer, now},
      {"expired", key, hash, bearer, now + kBearerWindowSeconds + 1},
      {"from the future", key, hash, bearer, now - kBearerWindowSeconds - 1},
      {"no stamp", key, hash, bearer.substr(bearer.find('.')), now},
      {"empty", key, hash, "", now},
      {"stamp changed", key, hash, std::to_string(now + 1) + bearer.substr(bearer.find('.')), now},
  };
  for (const Case& c : refused) EXPECT_FALSE(c.key.CheckBearer(c.hash, c.bearer, c.now)) << c.what;
}

TEST(PeerRequest, HeadAndRange) {
  std::optional<PeerRequest> request =
      ParseRequestHead("GET /peer/abc HTTP/1.1\r\nHost: x\r\nauthorization:  BEARER 12.ab\r\nRange: bytes=7-\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/peer/abc");
  EXPECT_EQ(request->bearer, "12.ab");
  EXPECT_EQ(request->range, "bytes=7-");
  EXPECT_FALSE(ParseRequestHead("GET\r\n\r\n"));
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nAuthorization: Basic eA==\r\n\r\n")->bearer, "");

  struct {
    const char* range;
    int64_t start;
  } ranges[] = {{"", 0}, {"bytes=0-", 0}, {"bytes=32768-", 32768}, {"bytes=1-2", -1}, {"bytes=-5", -1},
                {"items=1-", -1}, {"bytes=-", -1}, {"bytes=1234567890123456789-", -1}};
  for (const auto& c : ranges) EXPECT_EQ(RangeStart(c.range), c.start) << c.range;
}

TEST(PeerCacheStore, FindsFilesByHashOnlyAndKeepsTheTemporaryFolderWithinItsLimits) {
  TempDir dir;
  PeerCacheSettings settings;
  settings.CachePermPath = dir / "perm";
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 100;
  settings.CacheTempMaxMB = 1;
  settings.CachePermMinBytes = 10;
  PeerCacheStore store(settings);

  std::string permanent = WriteFile(dir / "perm/placeholder", 10);
  std::filesystem::rename(dir / "perm/placeholder", dir / ("perm/" + permanent));
  std::string small = WriteFile(dir / "perm/placeholder", 9, 8);
  std::filesystem::rename(dir / "perm/placeholder", dir / ("perm/" + small));
  WriteFile(dir / "secret.txt", 10);
  EXPECT_EQ(store.Find(permanent), dir / ("perm/" + permanent));
  EXPECT_FALSE(store.Find(small)) << "below CachePermMinBytes";
  for (const char* name : {"../secret.txt", "..", "/etc/passwd", "", "placeholder"}) EXPECT_FALSE(store.Find(name)) << name;

  std::string tiny = WriteFile(dir / "tiny", 99, 2);
  EXPECT_FALSE(store.Add(dir / "tiny", tiny)) << "below CacheTempMinBytes";
  std::string first = WriteFile(dir / "first", 600000, 3);
  ASSERT_TRUE(store.Add(dir / "first", first));
  EXPECT_EQ(store.SizeOf(first), 600000);
  // A second file puts the folder over 1 MB: the older one goes.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(dir / ("temp/" + first), old);
  std::string second = WriteFile(dir / "second", 600000, 4);
  ASSERT_TRUE(store.Add(dir / "second", second));
  EXPECT_FALSE(store.Find(first));
  EXPECT_TRUE(store.Find(second));
  EXPECT_TRUE(store.Find(permanent)) << "the permanent folder is never purged";
}

TEST(PeerCacheStore, LaterCopiesAreCheckedAgainstTheHashBeforeTheyAreNamed) {
  TempDir dir;
  PeerCacheSettings settings;
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 1;
  PeerCacheStore store(settings);
  std::string good = WriteFile(dir / "good", 5000, 5);
  std::string other = WriteFile(dir / "other", 5000, 6);
  // "other" no longer holds what its hash says (as when a file changes after its download).
  WriteFile(dir / "other", 5000, 7);
  ASSERT_TRUE(store.AddLater(dir / "other", other));
  ASSERT_TRUE(store.AddLater(dir / "good", good));
  for (int i = 0; i < 500 && !store.Find(good); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(store.Find(good));
  EXPECT_FALSE(store.Find(other)) << "copied in the queue's order, so its check is over";
}

TEST(PeerCacheProcess, InitReplacesTheProcessAndMayTakeTheCurrentOnesSettings) {
  PeerCacheSettings settings;
  settings.Port = 1234;
  settings.InterfaceName = "lo";
  ASSERT_TRUE(InitPeerCache("one", settings, "secret", ""));
  std::weak_ptr<PelkMGetProcess> first = PeerCacheProcess();
  // Only the global holds the first process: its settings are copied before it goes.
  const PeerCacheSettings& current = first.lock()->Settings();
  ASSERT_TRUE(InitPeerCache("two", current, "secret", ""));
  EXPECT_TRUE(first.expired());
  PelkMGetProcessPtr second = PeerCacheProcess();
  EXPECT_EQ(second->Settings().Uuid, "two");
  EXPECT_EQ(second->Settings().Port, 1234u);
  EXPECT_FALSE(second->Running());
  EXPECT_TRUE(FreePeerCache());
  EXPECT_FALSE(FreePeerCache());
  EXPECT_FALSE(PeerCacheProcess());
}

// A peer on loopback holds the file; downloads go through the process-wide process, which other
// threads keep replacing and freeing meanwhile.
TEST(PeerCacheProcess, DownloadsSurviveTheProcessBeingReplacedAndFreed) {
  TempDir dir;
  PeerCacheSettings peer;
  peer.Port = 20000 + static_cast<uint32_t>(getpid() % 20000);
  peer.InterfaceName = "lo";
  peer.CachePermPath = dir / "peer/perm";
  peer.CacheTempPath = dir / "peer/temp";
  peer.LimitMBPerSec = 6;  // long enough for the process to be replaced under each download
  peer.Options = kDefaultPeerCacheOptions;
  const std::string hash = WriteFile(dir / "peer/perm/file", 3 << 20);
  std::filesystem::rename(dir / "peer/perm/file", dir / ("peer/perm/" + hash));
  PelkMGetProcess serving(peer, "s3cret", "");
  ASSERT_TRUE(serving.Start());

  PeerCacheSettings client = peer;
  client.CachePermPath = dir / "client/perm";
  client.CacheTempPath = dir / "client/temp";
  client.BroadcastTimeoutMS = 500;
  client.HttpTimeoutMS = 2000;
  client.CacheTempMinBytes = 1 << 30;  // the client keeps no copy: every round goes to the peer
  ASSERT_TRUE(InitPeerCache("client", client, "s3cret", ""));

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      if (i % 3 == 2) FreePeerCache();
      else InitPeerCache("client", client, "s3cret", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int fromPeer = 0, finished = 0;
  for (int round = 0; round < 4; ++round) {
    PelkWgetOptions options;
    options.hashHex = hash;
    options.peerCache = PeerCacheProcess();
    if (!options.peerCache) options.peerCache = std::make_shared<PelkMGetProcess>(client, "s3cret", "");
    uint32_t steps = 0;
    options.peerSteps = &steps;
    std::string target = dir / ("got" + std::to_string(round));
    try {
      if (PelkWget("http://127.0.0.1:9/never-reached", target, options)) ++finished;
      if (steps & StepBit(WgetStep::AlternateSuccess)) ++fromPeer;
    } catch (const EPelkException& error) {
      ADD_FAILURE() << error.what();
    }
  }
  stop = true;
  churn.join();
  FreePeerCache();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(fromPeer, 4);
}

}  // namespace
}  // namespace rz
