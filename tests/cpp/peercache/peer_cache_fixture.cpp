// The shared pieces of the peer-cache suites.
#include "peer_cache_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/text/encoding.h"
#include "support/free_port.h"

namespace rz::peercache_tests {

using namespace peercache;

// Creates a fresh folder under /tmp: mkdtemp rewrites the trailing XXXXXX of the writable array in
// place, so `name` then holds the real path. A failure throws rather than leaving `path_` empty,
// because an empty path would make every `/` join point at the root.
TempDir::TempDir() {
  char name[] = "/tmp/rz-peercache-XXXXXX";
  if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
  path_ = name;
}

// Deletes the whole tree. The error_code overload keeps the destructor from throwing when files
// are still open or already gone, and any such failure is ignored.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Makes the parent folders first, so a caller may name a file in a folder that does not exist yet.
// mt19937 is deterministic, so one seed and size give the same bytes and hash on every run. Each
// byte is the low 8 bits of a 32-bit draw, and the hash is taken from the bytes in memory, not
// read back from disk.
std::string WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(size, '\0');
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before the hash is returned.
  std::ofstream(path, std::ios::binary) << data;
  return Sha256Hex(data);
}

// A SHA-256 digest is 32 bytes, so the result is always 64 lowercase hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The copy in perm is named by its own hash. Tests remove or overwrite that copy to change what
// the peer serves. copy_file with default options fails if the target exists, so this suits only a
// fresh folder.
std::string WriteServedFile(const TempDir& dir, size_t size) {
  std::string hash = WriteFile(dir / "original", size);
  std::filesystem::create_directories(dir / "perm");
  std::filesystem::copy_file(dir / "original", dir / ("perm/" + hash));
  return hash;
}

// The bearer is bound to the current time, so it is meant to be used at once.
std::string BearerFor(const std::string& hash) { return PeerKey("s3cret").BearerFor(hash, time(nullptr)); }

// Any Host value will do. The empty line after the Authorization header ends the head, so a
// request with no body is complete as sent.
std::string FileRequest(const std::string& hash, const std::string& bearer, const char* method) {
  return std::string(method) + " /peer/" + hash + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
         "\r\n\r\n";
}

// `settings` is taken by reference, so the caller sees the port that was finally used. The
// callback sets the port before the process is built, and returns Start's result so the helper
// knows whether the port worked.
std::unique_ptr<PelkMGetProcess> StartService(PeerCacheSettings& settings, const char* secret) {
  std::unique_ptr<PelkMGetProcess> service;
  // The service binds UDP and TCP on its port.
  test::StartOnFreePort(test::Protocols::TcpAndUdp, [&](uint16_t port) {
    settings.Port = port;
    service = std::make_unique<PelkMGetProcess>(settings, secret, "");
    return service->Start();
  });
  return service;
}

// The member TempDir exists before this body runs. `adjust` sees the defaults and may override any
// of them; the file is written after it; the service starts last, from the final settings.
ServingPeer::ServingPeer(uint32_t options, size_t size, const std::function<void(PeerCacheSettings&)>& adjust) {
  settings.InterfaceName = "lo";
  settings.CachePermPath = dir / "perm";
  settings.CacheTempPath = dir / "temp";
  settings.LimitMBPerSec = 0;
  settings.Options = options;
  if (adjust) adjust(settings);
  hash = WriteServedFile(dir, size);
  // StartService writes the chosen port into settings.Port, which Port() then returns.
  process = StartService(settings);
}

// Copies the peer's settings, so the client shares its port and interface. The client gets its own
// perm and temp folders under `folder`, so nothing is found in the peer's folder; short broadcast
// and HTTP timeouts keep failing cases quick.
PeerCacheSettings ServingPeer::ClientSettings(const std::string& folder, uint32_t options) const {
  PeerCacheSettings client = settings;
  client.CachePermPath = dir / (folder + "/perm");
  client.CacheTempPath = dir / (folder + "/temp");
  client.Options = options;
  client.BroadcastTimeoutMS = 500;
  client.HttpTimeoutMS = 5000;
  client.RejectInstablePeersMin = 0;
  return client;
}

// A 30-second receive timeout lets Exchange's recv return instead of hanging when the server stays
// silent.
UniqueFd Connect(uint16_t port, const char* from) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{30, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (from) {
    inet_pton(AF_INET, from, &address.sin_addr);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  // The port and destination are set only after bind. The bind therefore used port 0 and got an
  // ephemeral port on the `from` address.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  return fd;
}

// Reads until the server closes, or until recv fails or times out. Status is the three characters
// after "HTTP/1.1 " (9 characters): "HTTP/1.1 403 Forbidden" gives 403. Without that prefix or a
// full head, status stays 0.
Reply Exchange(int fd, const std::string& request, const std::function<void(size_t)>& heard) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buffer[65536];
  for (ssize_t count; (count = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    all.append(buffer, static_cast<size_t>(count));
    if (heard) heard(static_cast<size_t>(count));
  }
  Reply reply;
  size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

// A handshake that does not complete with 1 throws, so callers never hold a half-open session.
SslPtr TlsConnect(SSL_CTX* context, int fd) {
  SslPtr ssl(SSL_new(context));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("TLS handshake failed");
  return ssl;
}

// One full handshake reads the certificate the service presents. SSL_get1_peer_certificate returns
// a reference that X509Ptr owns; get0_pubkey borrows from that certificate while it is alive.
std::string ServerPin(uint16_t port) {
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  UniqueFd fd = Connect(port);
  SslPtr ssl = TlsConnect(context.get(), fd.Get());
  crypto::ossl::X509Ptr certificate(SSL_get1_peer_certificate(ssl.get()));
  return PublicKeyPin(X509_get0_pubkey(certificate.get()));
}

// The file lists the kernel's available upper-layer protocols, separated by whitespace. If the
// file is missing, the loop never runs and the answer is false.
bool KernelOffersTls() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
  for (std::string name; in >> name;)
    if (name == "tls") return true;
  return false;
}

}  // namespace rz::peercache_tests
