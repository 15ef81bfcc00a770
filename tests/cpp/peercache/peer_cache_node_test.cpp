// The service on loopback facing stalled, vanishing and misbehaving clients, and its own settings.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/text/encoding.h"
#include "common/log/log_setup.h"
#include "peercache/peer_cache_protocol.h"
#include "peer_cache_fixture.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// Six connections each send a partial request line and hold it open, which fills LimitClientCount.
// A seventh client must still get the whole file, checked by its hash.
TEST(PeerCacheNode, ASeventhClientIsServedWhileSixStallInTheirRequests) {
  ServingPeer peer(kDefaultPeerCacheOptions, 100000, [](PeerCacheSettings& s) { s.LimitClientCount = 6; });
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(Connect(peer.Port()));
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
  // The child runs the clients. An exit of 0 passes, 2 means the final HEAD failed, and a death by
  // signal shows in WIFSIGNALED.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sets the default disposition explicitly, so the outcome does not depend on what the test
    // runner inherited or set.
    signal(SIGPIPE, SIG_DFL);
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    for (bool tls : {false, true}) {
      // 16 MiB keeps the service still writing when the client has already closed.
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
        // Gives the service time to write into the closed connection before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      UniqueFd fd = Connect(peer.Port());
      // _exit ends the child without running the parent's atexit handlers or test reporting a
      // second time.
      if (Exchange(fd.Get(), peer.Request(peer.Bearer(), "HEAD")).status != 200) _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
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
    // The hex hash is decoded to 32 bytes and base64-encoded between colons, the byte-sequence
    // form of the header value.
    std::string header = "Repr-Digest: sha-256=:" + Base64Encode(*HexDecode(peer.hash)) + ":";
    EXPECT_EQ(reply.head.find(header) != std::string::npos, announce) << reply.head;
  }
}

// Logging at info level goes to logs/peercache.log. Each round uses a different file size, so its
// hash differs and the second round cannot match a line left by the first. The level is set back
// to warning at the end.
TEST(PeerCacheNode, TellsEachTransferInItsLogWhenVerbose) {
  TempDir logs;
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

}  // namespace
}  // namespace rz::peercache_tests
