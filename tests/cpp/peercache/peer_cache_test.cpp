// The peer cache: message and bearer authentication, the cache folders, downloads through the
// process-wide process while other threads replace and free it, and the service on loopback facing
// stalled, vanishing and misbehaving clients, impostors and its own settings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/encoding.h"
#include "common/log_setup.h"
#include "common/unique_fd.h"
#include "download/pelk_wget.h"
#include "download/pelk_wget_direct.h"
#include "peercache/peer_cache_connection.h"
#include "peercache/peer_cache_network.h"
#include "peercache/peer_cache_process.h"
#include "peercache/peer_cache_protocol.h"
#include "peercache/peer_cache_store.h"
#include "peercache/peer_cache_tls.h"

namespace rz {
namespace {

using namespace peercache;

// A fresh folder under /tmp, made unique by mkdtemp and removed with all it holds when the object
// goes out of scope. Removal errors are swallowed through the error_code, so the destructor never
// throws.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template must be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/rz-peercache-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Joins as plain text: `dir / "perm/x"` gives "<folder>/perm/x", with nothing normalised. So
  // "../" in a name still reaches outside the folder, which the store tests use on purpose.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `size` pseudo-random bytes and returns their SHA-256 in hexadecimal.
std::string WriteFile(const std::string& path, size_t size, unsigned seed = 1) {
  // Makes the parent folders first, so callers can write straight into "perm/" or "peer/perm/"
  // before anything else has created them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(size, '\0');
  // The same seed and size always give the same bytes, and so the same hash. Tests pass different
  // seeds (2, 3, 4 and so on) so that files of one size still get distinct hashes and names.
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  // The temporary stream is flushed and closed at the end of this statement, before the caller
  // renames or hashes the file.
  std::ofstream(path, std::ios::binary) << data;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The hash is taken over the bytes in memory, not re-read from disk.
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// An Answer sealed with one secret must round-trip under that secret only. Any single flipped bit,
// a missing last byte or an empty input yields nothing.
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

// A bearer stays valid for kBearerWindowSeconds on either side of its stamp and for one hash only,
// ignoring hex case.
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

// Header names and the Bearer scheme match in any case, and a Basic authorization leaves the
// bearer empty. RangeStart takes only "bytes=N-" and returns -1 for every other form, including a
// start past int64_t.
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

// Find answers only for a hash-named file of at least the folder's minimum size. Relative climbs,
// absolute paths, an empty name and a plain name are all refused.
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
  // Nine bytes is one short of CachePermMinBytes = 10, and seed 8 gives it a hash other than the
  // ten-byte file's.
  std::string small = WriteFile(dir / "perm/placeholder", 9, 8);
  std::filesystem::rename(dir / "perm/placeholder", dir / ("perm/" + small));
  WriteFile(dir / "secret.txt", 10);
  EXPECT_EQ(store.Find(permanent), dir / ("perm/" + permanent));
  EXPECT_FALSE(store.Find(small)) << "below CachePermMinBytes";
  // "../secret.txt" names a real file one level above the permanent folder, so this check shows
  // Find does not follow the climb.
  for (const char* name : {"../secret.txt", "..", "/etc/passwd", "", "placeholder"}) EXPECT_FALSE(store.Find(name)) << name;

  std::string tiny = WriteFile(dir / "tiny", 99, 2);
  // 99 bytes is one short of CacheTempMinBytes = 100.
  EXPECT_FALSE(store.Add(dir / "tiny", tiny)) << "below CacheTempMinBytes";
  std::string first = WriteFile(dir / "first", 600000, 3);
  ASSERT_TRUE(store.Add(dir / "first", first));
  // Two files of 600000 bytes make 1200000, which is over the 1 MB CacheTempMaxMB whether a
  // megabyte counts 10^6 or 2^20 bytes, so the second Add must purge.
  EXPECT_EQ(store.SizeOf(first), 600000);
  // A second file puts the folder over 1 MB: the older one goes.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  // Backdating the first copy by five minutes makes it clearly the older one, so the purge picks
  // it and not the copy being added, even on a coarse file clock.
  std::filesystem::last_write_time(dir / ("temp/" + first), old);
  std::string second = WriteFile(dir / "second", 600000, 4);
  ASSERT_TRUE(store.Add(dir / "second", second));
  EXPECT_FALSE(store.Find(first));
  EXPECT_TRUE(store.Find(second));
  EXPECT_TRUE(store.Find(permanent)) << "the permanent folder is never purged";
}

// AddLater queues the bad copy before the good one. Once the good one is found, the bad one's hash
// check has already run and refused it. The wait gives up after 500 rounds of 10 ms, about five
// seconds.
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

// InitPeerCache replaces the process-wide process, and the expired weak_ptr shows the old one was
// destroyed. FreePeerCache reports true only when there was a process to free, and afterwards
// PeerCacheProcess returns null.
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
  // A process made by InitPeerCache is not running its service; only the `serving` processes
  // elsewhere call Start.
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
  // The port comes from the pid and falls between 20000 and 39999, so copies of this binary
  // running in other processes tend to pick different ports.
  peer.Port = 20000 + static_cast<uint32_t>(getpid() % 20000);
  peer.InterfaceName = "lo";
  peer.CachePermPath = dir / "peer/perm";
  peer.CacheTempPath = dir / "peer/temp";
  // 3 << 20 bytes at 6 MB per second takes roughly half a second a round, against a churn step of
  // about 2 ms.
  peer.LimitMBPerSec = 6;  // long enough for the process to be replaced under each download
  peer.Options = kDefaultPeerCacheOptions;
  const std::string hash = WriteFile(dir / "peer/perm/file", 3 << 20);
  std::filesystem::rename(dir / "peer/perm/file", dir / ("peer/perm/" + hash));
  // The serving peer is an object of its own, not the process-wide one, so the churn never touches
  // it.
  PelkMGetProcess serving(peer, "s3cret", "");
  ASSERT_TRUE(serving.Start());

  PeerCacheSettings client = peer;
  client.CachePermPath = dir / "client/perm";
  client.CacheTempPath = dir / "client/temp";
  client.BroadcastTimeoutMS = 500;
  client.HttpTimeoutMS = 2000;
  // 1 << 30 is far above the 3 MiB file, so the client's store refuses to keep a copy and every
  // round has to ask the peer again.
  client.CacheTempMinBytes = 1 << 30;  // the client keeps no copy: every round goes to the peer
  ASSERT_TRUE(InitPeerCache("client", client, "s3cret", ""));

  std::atomic<bool> stop{false};
  // Two Inits, then one Free, every three steps, 2 ms apart. It runs up to 2000 steps or until the
  // rounds end and set `stop`.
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
    // The shared pointer held in `options` keeps this process alive through the download, whatever
    // the churn does to the global meanwhile. If the global was just freed, a private process with
    // the same settings stands in.
    options.peerCache = PeerCacheProcess();
    if (!options.peerCache) options.peerCache = std::make_shared<PelkMGetProcess>(client, "s3cret", "");
    uint32_t steps = 0;
    options.peerSteps = &steps;
    std::string target = dir / ("got" + std::to_string(round));
    try {
      // The URL's port is meant never to answer, so a finished round can only have come from the
      // peer. AlternateSuccess in the steps confirms it for each round.
      if (PelkWget("http://127.0.0.1:9/never-reached", target, options)) ++finished;
      if (steps & StepBit(WgetStep::AlternateSuccess)) ++fromPeer;
    } catch (const EPelkException& error) {
      ADD_FAILURE() << error.what();
    }
  }
  // `stop` is set before the join so the churn leaves its loop at once instead of running out its
  // 2000 steps.
  stop = true;
  churn.join();
  // Frees whatever the churn left in place, so later tests start with no process-wide process.
  FreePeerCache();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(fromPeer, 4);
}

// The same lowercase hex SHA-256 that WriteFile returns, so a received body can be compared
// directly with a file's hash name.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Binding port 0 on loopback lets the kernel pick an unused port, read back with getsockname. The
// probe closes on return, so the port is only likely to be free when it is used later.
uint16_t FreePort() {
  UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

// The default options with one bit cleared (kWithout) or set (kWith).
constexpr uint32_t kWithout(PeerCacheOption option) { return kDefaultPeerCacheOptions & ~PeerCacheOptionBit(option); }
constexpr uint32_t kWith(PeerCacheOption option) { return kDefaultPeerCacheOptions | PeerCacheOptionBit(option); }

// A peer on loopback serving one file of its permanent folder (self-signed HTTPS by default).
struct ServingPeer {
  // Declared first, so it is destroyed last: `process` goes before its folder is removed.
  TempDir dir;
  PeerCacheSettings settings;
  std::string hash;
  std::unique_ptr<PelkMGetProcess> process;

  // `adjust` runs after the defaults and before the file is written and the process started, so it
  // can change any setting, such as the rate limit or the client count.
  explicit ServingPeer(uint32_t options = kDefaultPeerCacheOptions, size_t size = 1 << 20,
                       const std::function<void(PeerCacheSettings&)>& adjust = {}) {
    settings.Port = FreePort();
    settings.InterfaceName = "lo";
    settings.CachePermPath = dir / "perm";
    settings.CacheTempPath = dir / "temp";
    settings.LimitMBPerSec = 0;
    settings.Options = options;
    if (adjust) adjust(settings);
    hash = WriteFile(dir / "original", size);
    std::filesystem::create_directories(dir / "perm");
    // A copy, not a rename: "original" stays, so tests can restore the cached file after
    // corrupting it or serve it from a FileServer.
    std::filesystem::copy_file(dir / "original", dir / ("perm/" + hash));
    process = std::make_unique<PelkMGetProcess>(settings, "s3cret", "");
    // A constructor cannot ASSERT, so a failed start throws and fails the test that built it.
    if (!process->Start()) throw std::runtime_error("the serving peer did not start");
  }
  uint16_t Port() const { return static_cast<uint16_t>(settings.Port); }
  // Made with the peer's secret at the current time, so it is inside the window when it is used at
  // once.
  std::string Bearer() const { return PeerKey("s3cret").BearerFor(hash, time(nullptr)); }
  // A whole request head for the peer's file, ending with the blank line. Pass "HEAD" to get only
  // the head.
  std::string Request(const std::string& bearer, const char* method = "GET") const {
    return std::string(method) + " /peer/" + hash + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
           "\r\n\r\n";
  }
  // A client of this peer that fetches without running a service of its own.
  PeerCacheSettings ClientSettings(const std::string& folder, uint32_t options = kDefaultPeerCacheOptions) const {
    // Copies the peer's settings, Port included, so the client's lookups reach this peer. Its own
    // folders keep it from finding the file locally.
    PeerCacheSettings client = settings;
    client.CachePermPath = dir / (folder + "/perm");
    client.CacheTempPath = dir / (folder + "/temp");
    client.Options = options;
    client.BroadcastTimeoutMS = 500;
    client.HttpTimeoutMS = 5000;
    client.RejectInstablePeersMin = 0;
    return client;
  }
};

// A TCP connection to 127.0.0.1:port, from another loopback address when given.
UniqueFd Connect(uint16_t port, const char* from = nullptr) {
  // The 30 second receive timeout bounds Exchange's read loop if the service never closes.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{30, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (from) {
    inet_pton(AF_INET, from, &address.sin_addr);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  address.sin_port = htons(port);
  // The same struct is reused as the destination after the bind.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  return fd;
}

struct Reply {
  int status = 0;  // 0: the connection closed without a reply
  std::string head;
  std::string body;
};

// Sends one request and reads the reply until the server closes.
Reply Exchange(int fd, const std::string& request) {
  // Reads until the server closes, recv fails or the timeout hits. Status stays 0 unless the bytes
  // start with "HTTP/1.1 " and contain a blank line.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[65536];
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(count));
  Reply reply;
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // Characters 9 to 11 are the three status digits after "HTTP/1.1 ".
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

using SslContextPtr = peercache::SslContextPtr;
using SslPtr = peercache::SslPtr;

// A TLS client session on fd that accepts any certificate (the tests look at the key themselves).
SslPtr TlsConnect(SSL_CTX* context, int fd) {
  // Throws on a failed handshake, so the test fails there instead of reading from a broken
  // session.
  SslPtr ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("TLS handshake failed");
  return ssl;
}

// The pin of the key that the TLS side of 127.0.0.1:port presents.
std::string ServerPin(uint16_t port) {
  // The pin is computed by PublicKeyPin from the certificate the server actually presents over a
  // real handshake.
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  UniqueFd fd = Connect(port);
  SslPtr ssl = TlsConnect(context.get(), fd.Get());
  ossl::X509Ptr certificate(SSL_get1_peer_certificate(ssl.get()));
  return PublicKeyPin(X509_get0_pubkey(certificate.get()));
}

// Kernel TLS counts as offered only when "tls" is listed in tcp_available_ulp; a missing file
// reads as not offered.
bool KernelOffersTls() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
  for (std::string name; in >> name;)
    if (name == "tls") return true;
  return false;
}

// A file sent from an offset through a TLS connection of the service arrives unchanged, whether
// the kernel encrypts (used wherever it offers TLS) or the library does, in pieces with a ragged
// tail.
TEST(PeerConnection, FilesThroughTlsArriveUnchangedWhoeverEncrypts) {
  TempDir dir;
  const std::string path = dir / "file";
  // The 12345 extra bytes and the odd offset 300001 keep both ends of the transfer off round
  // boundaries.
  WriteFile(path, 3 * 256 * 1024 + 12345, 7);
  std::ifstream in(path, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  SslContextPtr clientContext(SSL_CTX_new(TLS_client_method()));
  for (bool kernelTls : {false, true}) {
    for (off_t offset : {off_t{0}, off_t{300001}}) {
      SCOPED_TRACE(std::string(kernelTls ? "kernel TLS asked" : "library TLS") + ", offset " + std::to_string(offset));
      // `kernelTls` only asks for kernel TLS; the check at the end expects it in use only where
      // /proc also lists "tls".
      TlsIdentity identity(kernelTls);
      const uint16_t port = FreePort();
      UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(listener.Get(), 1), 0);
      std::atomic<bool> sent{false}, byKernel{false};
      std::thread server([&] {
        // Accepted non-blocking, so ReadHead returns More along with the events to wait for, and
        // the loop polls for up to a second before retrying.
        PeerConnection connection(UniqueFd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)),
                                  htonl(INADDR_LOOPBACK), true, Clock::now() + std::chrono::seconds(30));
        short events = 0;
        PeerConnection::HeadState state;
        while ((state = connection.ReadHead(identity.Context(), events)) == PeerConnection::HeadState::More) {
          pollfd wait{connection.Fd(), events, 0};
          poll(&wait, 1, 1000);
        }
        // Any end but Complete leaves `sent` false, which fails the check below.
        if (state != PeerConnection::HeadState::Complete) return;
        off_t position = offset;
        // From offset 300001 the file of 786432 + 12345 = 798777 bytes needs 498776 more. `sent`
        // demands success and a position advanced exactly to the end.
        sent = connection.SendFile(file.Get(), position, original.size() - static_cast<size_t>(offset), -1) &&
               position == static_cast<off_t>(original.size());
        byKernel = connection.KernelTls();
      });
      UniqueFd fd = Connect(port);
      SslPtr ssl = TlsConnect(clientContext.get(), fd.Get());
      // A minimal head is enough for ReadHead to report Complete.
      SSL_write(ssl.get(), "GET / HTTP/1.1\r\n\r\n", 18);
      std::string received;
      char buffer[65536];
      // Stops once the expected byte count is in, or when SSL_read returns 0 or less.
      for (int count; received.size() < original.size() - static_cast<size_t>(offset) &&
                      (count = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(count));
      // Joined before the checks, so `sent` and `byKernel` hold their final values.
      server.join();
      EXPECT_TRUE(sent);
      EXPECT_TRUE(received == original.substr(static_cast<size_t>(offset))) << received.size() << " bytes";
      EXPECT_EQ(byKernel.load(), kernelTls && KernelOffersTls());
    }
  }
}

// With LimitClientCount = 6, six connections each send part of a request line and stop. The
// seventh must still get a 200 and the whole file. The stalled sockets stay open in the vector
// until the test ends.
TEST(PeerCacheNode, ASeventhClientIsServedWhileSixStallInTheirRequests) {
  ServingPeer peer(kDefaultPeerCacheOptions, 100000, [](PeerCacheSettings& s) { s.LimitClientCount = 6; });
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(Connect(peer.Port()));
    // Seven bytes of a request line with no line end, so the service keeps waiting on each of
    // these heads.
    send(stalled.back().Get(), "GET /pe", 7, MSG_NOSIGNAL);
  }
  UniqueFd honest = Connect(peer.Port());
  Reply reply = Exchange(honest.Get(), peer.Request(peer.Bearer()));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Sha256Hex(reply.body), peer.hash);
}

// Clients that ask for a large file and close at once: the service's writes then fail with
// EPIPE, which must not raise SIGPIPE in a host that keeps the default disposition (a child
// process here, so that the signal would end only it).
TEST(PeerCacheNode, ClientsThatGoAwayDoNotRaiseSigpipe) {
  // Forked so that a SIGPIPE kills only the child; the parent then reads how the child ended.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Restores the default disposition in the child, whatever the parent had set.
    signal(SIGPIPE, SIG_DFL);
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    for (bool tls : {false, true}) {
      // 16 MB keeps the service writing after the client is gone. A plain HTTP round comes first,
      // then a TLS one.
      ServingPeer peer(tls ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::SelfSignedHttps), 16 << 20);
      for (int round = 0; round < 5; ++round) {
        UniqueFd fd = Connect(peer.Port());
        std::string request = peer.Request(peer.Bearer());
        SslPtr ssl;
        if (tls) {
          ssl = TlsConnect(context.get(), fd.Get());
          SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        } else {
          send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        }
        fd.Reset();  // nothing unread: a plain close, and the service writes into it
        // 100 ms gives the service time to write into the closed socket before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      UniqueFd fd = Connect(peer.Port());
      // A HEAD still answered with 200 shows the service survived. _exit ends the child without
      // running the test framework's exit handling, and code 2 marks this failure.
      if (Exchange(fd.Get(), peer.Request(peer.Bearer(), "HEAD")).status != 200) _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Death by any signal shows up here; exit code 0 means both rounds passed.
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PeerCacheNode, BansAnAddressThatFailedAuthenticationUnlessAskedNotTo) {
  for (bool noBan : {true, false}) {
    ServingPeer peer(noBan ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::NoBanIP), 5000);
    UniqueFd wrong = Connect(peer.Port(), "127.0.0.2");
    EXPECT_EQ(Exchange(wrong.Get(), peer.Request(PeerKey("guess").BearerFor(peer.hash, time(nullptr)))).status, 403);
    UniqueFd again = Connect(peer.Port(), "127.0.0.2");
    EXPECT_EQ(Exchange(again.Get(), peer.Request(peer.Bearer())).status, noBan ? 200 : 0) << "noBan " << noBan;
    UniqueFd other = Connect(peer.Port(), "127.0.0.3");
    EXPECT_EQ(Exchange(other.Get(), peer.Request(peer.Bearer())).status, 200) << "only that address is banned";
  }
}

TEST(PeerCacheNode, AnnouncesTheFilesDigestWhenAsked) {
  for (bool announce : {true, false}) {
    ServingPeer peer(announce ? kWith(PeerCacheOption::HttpReprDigest) : kDefaultPeerCacheOptions, 5000);
    UniqueFd fd = Connect(peer.Port());
    Reply reply = Exchange(fd.Get(), peer.Request(peer.Bearer(), "HEAD"));
    ASSERT_EQ(reply.status, 200);
    // The header carries the raw 32-byte hash in base64 between colons, and is expected only with
    // HttpReprDigest.
    std::string header = "Repr-Digest: sha-256=:" + Base64Encode(*HexDecode(peer.hash)) + ":";
    EXPECT_EQ(reply.head.find(header) != std::string::npos, announce) << reply.head;
  }
}

TEST(PeerCacheNode, TellsEachTransferInItsLogWhenVerbose) {
  TempDir logs;
  // Logs at info into the temporary folder; the last line puts the level back to warning so later
  // tests do not log at info.
  SetupLogFamily("peercache", "info", "peercache", logs / "");
  for (bool verbose : {true, false}) {
    const size_t size = verbose ? 5000 : 5001;  // another file each round
    ServingPeer peer(verbose ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::VerboseLog), size);
    UniqueFd fd = Connect(peer.Port());
    ASSERT_EQ(Exchange(fd.Get(), peer.Request(peer.Bearer())).status, 200);
    std::ifstream in(logs / "peercache.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(log.find(peer.hash + " to 127.0.0.1 (" + std::to_string(size) + " bytes)") != std::string::npos, verbose)
        << log;
  }
  SetupLogFamily("peercache", "warning", "peercache", logs / "");
}

// Answers every query for the peer's file with the peer's address and the given pin: an
// authenticated answer, as a peer knowing the secret would send.
class Answerer {
 public:
  // The UDP socket is bound to every local address on a port FreePort found free for TCP. Clients
  // point their Port at it so their queries arrive here.
  Answerer(const ServingPeer& peer, std::string pin) : port_(FreePort()) {
    fd_ = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    // The thread holds `peer` by reference, so the ServingPeer must outlive the Answerer.
    thread_ = std::thread([this, &peer, pin] {
      PeerKey key("s3cret");
      char buffer[512];
      while (!stop_) {
        pollfd wait{fd_.Get(), POLLIN, 0};
        // The 50 ms poll lets the loop notice `stop_` soon after it is set.
        if (poll(&wait, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t count = recvfrom(fd_.Get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        // A failed recvfrom gives an empty view, which Decode refuses, so the loop simply goes on.
        std::optional<Message> query = key.Decode(std::string_view(buffer, count > 0 ? static_cast<size_t>(count) : 0));
        if (!query || query->kind != MessageKind::Query) continue;
        // Copying the query keeps its nonce and hash, so the answer matches the question. Only the
        // kind, sender, size, address, port and pin are set; an empty pin means no HTTPS.
        Message answer = *query;
        answer.kind = MessageKind::Answer;
        answer.sender = 99;
        answer.size = 1;
        answer.ipv4 = htonl(INADDR_LOOPBACK);
        answer.port = peer.Port();
        answer.pin = pin;
        std::string datagram = key.Encode(answer);
        sendto(fd_.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
      }
    });
  }
  // Stopping first lets the thread leave within one 50 ms poll, so the join returns promptly.
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One download through a client process that runs no service; the steps, also when it raised.
WgetSteps FetchThrough(PelkMGetProcess& client, const std::string& url, const std::string& hash, std::string& target,
                       const std::string& bearer = "") {
  PelkWgetOptions options;
  options.hashHex = hash;
  options.bearerToken = bearer;
  WgetSteps steps = 0;
  // Download throws once it falls back to the dead URL; the steps are still filled in by then.
  try {
    client.Download(url, target, options, steps);
  } catch (const EPelkException&) {
    // The URL is unreachable on purpose: what the peers did is in the steps.
  }
  return steps;
}

// Port 9 on loopback, used as a URL meant never to answer.
constexpr const char* kDeadUrl = "http://127.0.0.1:9/never-reached";

// With the peer's real pin the client asks and is served. With a wrong pin it asks but the TLS key
// does not match. With an empty pin it never asks at all.
TEST(PeerCacheFetcher, PinsTheKeyTheAuthenticatedAnswerNames) {
  ServingPeer peer;
  const std::string pin = ServerPin(peer.Port());
  struct {
    const char* what;
    std::string pin;
    bool asked;
    bool served;
  } cases[] = {{"the peer's key", pin, true, true},
               {"another key", std::string(32, 'x'), true, false},
               {"no https", "", false, false}};
  int round = 0;
  for (const auto& c : cases) {
    Answerer answerer(peer, c.pin);
    // A client of its own each round: a file once fetched would come from the client's cache.
    std::string name = std::to_string(round++);
    PeerCacheSettings settings = peer.ClientSettings("client" + name);
    // Queries go to the Answerer rather than the peer, so the only pin the client hears is the
    // Answerer's.
    settings.Port = answerer.Port();
    PelkMGetProcess client(settings, "s3cret", "");
    std::string target = peer.dir / ("got-" + name);
    WgetSteps steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateGet)) != 0, c.asked) << c.what << " " << WgetStepsToText(steps);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, c.served) << c.what;
    if (c.served) {
      EXPECT_TRUE(FileHasHash(target, peer.hash));
    }
  }
}

// The peer serves other bytes under the hash's name, so the first fetch ends AlternateFailed. The
// right file is then put back. With NoBanIP the client asks again and succeeds; without it the
// peer's address is banned and not asked.
TEST(PeerCacheFetcher, APeerThatServedACorruptFileIsBannedUnlessAskedNotTo) {
  for (bool noBan : {true, false}) {
    ServingPeer peer;
    std::string cached = peer.dir / ("perm/" + peer.hash);
    std::filesystem::remove(cached);
    // Same size, but seed 2 instead of the constructor's default 1, so the content fails the hash
    // check.
    WriteFile(cached, 1 << 20, 2);  // another content under the hash's name
    PelkMGetProcess client(peer.ClientSettings("client", noBan ? kDefaultPeerCacheOptions : kWithout(PeerCacheOption::NoBanIP)),
                           "s3cret", "");
    std::string target = peer.dir / "got";
    WgetSteps steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_TRUE(steps & StepBit(WgetStep::AlternateFailed));
    std::filesystem::remove(cached);
    std::filesystem::copy_file(peer.dir / "original", cached);
    steps = FetchThrough(client, kDeadUrl, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateGet)) != 0, noBan) << "noBan " << noBan;
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, noBan) << "noBan " << noBan;
  }
}

// An HTTP server on loopback that answers every GET and HEAD with one file.
class FileServer {
 public:
  explicit FileServer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    body_.assign(std::istreambuf_iterator<char>(in), {});
    port_ = FreePort();
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_.Get(), 8) != 0)
      throw std::runtime_error("listen");
    // Serves one connection at a time: it reads until the blank line and always sends
    // Content-Length, adding the body only for GET.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wait{listener_.Get(), POLLIN, 0};
        if (poll(&wait, 1, 50) <= 0) continue;
        UniqueFd client(accept(listener_.Get(), nullptr, nullptr));
        std::string head;
        char buffer[4096];
        for (ssize_t count; head.find("\r\n\r\n") == std::string::npos &&
                            (count = recv(client.Get(), buffer, sizeof buffer, 0)) > 0;)
          head.append(buffer, static_cast<size_t>(count));
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n";
        if (head.rfind("GET ", 0) == 0) reply += body_;
        send(client.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~FileServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

 private:
  std::string body_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Broadcasts with the defaults, and for a file exactly BroadCastDirectMinBytes (100000) long. It
// does not broadcast for a minimum one byte larger, or with BroadcastNotAlone while no peer has
// been heard. The file arrives every time, from the peer or from the FileServer.
TEST(PeerCacheFetcher, AsksThePeersOnlyWhenWorthIt) {
  ServingPeer peer(kDefaultPeerCacheOptions, 100000);
  FileServer server(peer.dir / "original");
  const std::string url = server.Url();
  struct {
    const char* what;
    std::function<void(PeerCacheSettings&)> adjust;
    bool broadcast;
  } cases[] = {
      {"defaults", [](PeerCacheSettings&) {}, true},
      {"a file of BroadCastDirectMinBytes", [](PeerCacheSettings& s) { s.BroadCastDirectMinBytes = 100000; }, true},
      {"a file below BroadCastDirectMinBytes", [](PeerCacheSettings& s) { s.BroadCastDirectMinBytes = 100001; }, false},
      {"no peer heard yet", [](PeerCacheSettings& s) { s.Options |= PeerCacheOptionBit(PeerCacheOption::BroadcastNotAlone); }, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    PeerCacheSettings settings = peer.ClientSettings("client" + std::to_string(round));
    c.adjust(settings);
    PelkMGetProcess client(settings, "s3cret", "");
    std::string target = peer.dir / ("got" + std::to_string(round++));
    WgetSteps steps = FetchThrough(client, url, peer.hash, target);
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateBroadcast)) != 0, c.broadcast) << c.what;
    EXPECT_EQ((steps & StepBit(WgetStep::AlternateSuccess)) != 0, c.broadcast) << c.what;
    EXPECT_TRUE(FileHasHash(target, peer.hash)) << c.what;
  }
}

// Two direct links to one file fetched at once: one download fills the cache, the other waits
// for it (both once wrote the same ".part").
TEST(PeerCacheDirect, LinksToOneFileShareOneDownload) {
  // 4 MB at 8 MB per second takes about half a second, so both links are asked for while the
  // download is still under way.
  ServingPeer origin(kDefaultPeerCacheOptions, 4 << 20, [](PeerCacheSettings& s) { s.LimitMBPerSec = 8; });
  PeerCacheSettings settings = origin.ClientSettings("agent");
  settings.Port = FreePort();  // its lookups reach nobody: the file comes from its URL
  settings.BroadcastTimeoutMS = 20;
  // Its secret differs from the origin's, so only request.bearerToken, made with the origin's
  // secret, gets it into the origin.
  PelkMGetProcess agent(settings, "another secret", "");
  ASSERT_TRUE(agent.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/peer/" + origin.hash;
  LocalPeerRequestOptions request;
  request.bearerToken = origin.Bearer();
  std::vector<DirectLink> links;
  // Two links for the same URL and hash, each with its own uri and a ready-made header line as its
  // bearer.
  for (int i = 0; i < 2; ++i) links.push_back(*agent.LocalPeerRequest(url, origin.hash, request));
  Reply replies[2];
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] {
      std::string target = links[i].uri.substr(links[i].uri.find('/', 7));
      UniqueFd fd = Connect(static_cast<uint16_t>(settings.Port));
      // The link's bearer is a whole header line and is put into the head as it stands.
      replies[i] = Exchange(fd.Get(), "GET " + target + " HTTP/1.1\r\n" + links[i].bearer + "\r\n\r\n");
    });
  for (std::thread& client : clients) client.join();
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Sha256Hex(reply.body), origin.hash);
  }
}

// Direct links being served while another thread stops and restarts the service: the service is
// always joined by the thread that stops it, never by one of its own.
TEST(PeerCacheDirect, StoppingTheServiceWhileItServesIsClean) {
  // One thread stops and restarts the service up to 300 times while this one asks for links and
  // uses them. The test passes if nothing crashes or hangs.
  TempDir dir;
  PeerCacheSettings settings;
  settings.Port = FreePort();
  settings.InterfaceName = "lo";
  settings.CacheTempPath = dir / "temp";
  // One millisecond keeps each lookup short, so the rounds go quickly.
  settings.BroadcastTimeoutMS = 1;
  settings.Options = kDefaultPeerCacheOptions;
  auto agent = std::make_shared<PelkMGetProcess>(settings, "s3cret", "");
  ASSERT_TRUE(agent->Start());
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      agent->Stop();
      agent->Start();
    }
  });
  const std::string hash(64, 'a');
  for (int i = 0; i < 300; ++i) {
    // When no link is given this turn, the round is skipped.
    std::optional<DirectLink> link = agent->LocalPeerRequest(kDeadUrl, hash, {});
    if (!link) continue;
    try {
      UniqueFd fd = Connect(static_cast<uint16_t>(settings.Port));
      Exchange(fd.Get(), "GET /http/127.0.0.1:9/never-reached HTTP/1.1\r\n" + link->bearer + "\r\n\r\n");
    } catch (const std::runtime_error&) {
      // Stopped between the link and the connection.
    }
  }
  stop = true;
  churn.join();
  // Reset after the churn has joined, so the last reference is dropped on this thread.
  agent.reset();
}

// The filter is a list of patterns separated by commas or semicolons, with "*" as a wildcard. A
// pattern built from the first letter of the found interface's name keeps that interface. Two
// patterns that match nothing leave none. An interface given by name ignores the filter.
TEST(PeerCacheNetwork, TheInterfaceFilterNarrowsTheAutomaticChoice) {
  std::optional<NetworkInterface> any = FindNetworkInterface("");
  if (!any) GTEST_SKIP() << "no broadcast-capable interface";
  EXPECT_EQ(FindNetworkInterface("", "zz-none*, " + any->name.substr(0, 1) + "*"), any);
  EXPECT_FALSE(FindNetworkInterface("", "zz-none*;zz-other"));
  EXPECT_TRUE(FindNetworkInterface("lo", "zz-none*")) << "a named interface is taken as named";
}

TEST(PeerCacheStore, SubFoldersByTheHashsFirstDigits) {
  TempDir dir;
  PeerCacheSettings settings;
  settings.CacheTempPath = dir / "temp";
  settings.CacheTempMinBytes = 1;
  settings.CacheTempMaxMB = 1;
  // Only this bit is set, not the defaults plus it. Copies then go to temp/<first two hex
  // digits>/<hash>.
  settings.Options = PeerCacheOptionBit(PeerCacheOption::CacheTempSubFolders);
  PeerCacheStore store(settings);
  std::string first = WriteFile(dir / "first", 600000, 3);
  ASSERT_TRUE(store.Add(dir / "first", first));
  EXPECT_EQ(store.Find(first), dir / ("temp/" + first.substr(0, 2) + "/" + first));
  std::filesystem::last_write_time(*store.Find(first), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  std::string second = WriteFile(dir / "second", 600000, 4);
  ASSERT_TRUE(store.Add(dir / "second", second));
  EXPECT_FALSE(store.Find(first)) << "the limits reach into the sub-folders";
  EXPECT_TRUE(store.Find(second));
}

}  // namespace
}  // namespace rz
