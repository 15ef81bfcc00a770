// The service's connections: files through TLS arrive unchanged whoever encrypts them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/unique_fd.h"
#include "peercache/peer_cache_connection.h"
#include "peercache/peer_cache_tls.h"
#include "peer_cache_fixture.h"
#include "support/free_port.h"

namespace rz::peercache_tests {
namespace {

using namespace peercache;

// A file sent from an offset through a TLS connection of the service arrives unchanged, whether
// the kernel encrypts (used wherever it offers TLS) or the library does, in pieces with a ragged
// tail, in exactly one piece (which fills the buffer the records gather in), or not at all.
TEST(PeerConnection, FilesThroughTlsArriveUnchangedWhoeverEncrypts) {
  TempDir dir;
  const std::string path = dir / "file";
  WriteFile(path, 3 * 256 * 1024 + 12345, 7);
  std::ifstream in(path, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  SslContextPtr clientContext(SSL_CTX_new(TLS_client_method()));
  const size_t whole = original.size();
  struct {
    off_t offset;
    size_t count;
  } spans[] = {{0, whole}, {300001, whole - 300001}, {0, 256 * 1024}, {12345, 256 * 1024}, {off_t(whole), 0}};
  for (bool kernelTls : {false, true}) {
    for (const auto [offset, count] : spans) {
      SCOPED_TRACE(std::string(kernelTls ? "kernel TLS asked" : "library TLS") + ", offset " + std::to_string(offset) +
                   ", " + std::to_string(count) + " bytes");
      TlsIdentity identity(kernelTls);
      const UniqueFd listener = test::BindAnyPort(SOCK_STREAM);
      const uint16_t port = test::BoundPort(listener.Get());
      std::atomic<bool> sent{false}, byKernel{false};
      std::thread server([&, offset = offset, count = count] {
        PeerConnection connection(UniqueFd(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)),
                                  htonl(INADDR_LOOPBACK), true, Clock::now() + std::chrono::seconds(30));
        short events = 0;
        PeerConnection::HeadState state;
        while ((state = connection.ReadHead(identity.Context(), events)) == PeerConnection::HeadState::More) {
          pollfd wait{connection.Fd(), events, 0};
          poll(&wait, 1, 1000);
        }
        if (state != PeerConnection::HeadState::Complete) return;
        off_t position = offset;
        sent = connection.SendFile(file.Get(), position, count, -1) && position == offset + static_cast<off_t>(count);
        byKernel = connection.KernelTls();
      });
      UniqueFd fd = Connect(port);
      SslPtr ssl = TlsConnect(clientContext.get(), fd.Get());
      SSL_write(ssl.get(), "GET / HTTP/1.1\r\n\r\n", 18);
      std::string received;
      char buffer[65536];
      for (int got; received.size() < count && (got = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(got));
      server.join();
      EXPECT_TRUE(sent);
      EXPECT_TRUE(received == original.substr(static_cast<size_t>(offset), count)) << received.size() << " bytes";
      EXPECT_EQ(byKernel.load(), kernelTls && KernelOffersTls());
    }
  }
}

}  // namespace
}  // namespace rz::peercache_tests
