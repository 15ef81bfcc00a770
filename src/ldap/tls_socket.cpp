// The TCP client socket of the directory client, with or without TLS.
#include "ldap/tls_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/exception_message.h"
#include "common/exceptions.h"
#include "common/files.h"
#include "common/net/arrival_deadline.h"
#include "common/net/send_queue.h"
#include "common/net/wait_time.h"
#include "common/secret_text.h"
#include "common/text/string_array.h"
#include "crypto/ca_store_cache.h"
#include "crypto/certificate_chain_pem.h"
#include "crypto/crypt_cert.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"

namespace rz::ldap {
namespace {

using Clock = std::chrono::steady_clock;

// The block in which TLS records are read from the socket.
constexpr size_t kTlsReadAhead = 64 * 1024;

bool IsIpLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::string Endpoint(const std::string& host, const std::string& port) { return host + ":" + port; }

// Waits for `events` on fd until `until`: above 0 when ready, 0 when the time ran out (at once
// when it has), below 0 on a failure (errno).
int WaitReady(int fd, short events, Clock::time_point until) {
  pollfd wait{fd, events, 0};
  for (;;) {
    const int left = WaitMsUntil(until);
    if (left == 0) return 0;
    const int ready = ::poll(&wait, 1, left);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return ready;
    // Interrupted, or a wait longer than poll() takes: wait again for the time left.
  }
}

// The socket event an SSL call that could not go on yet waits for; 0 when it failed.
short WantedEvents(int sslError) {
  return sslError == SSL_ERROR_WANT_READ ? POLLIN : sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}

// Connects one address without blocking past the deadline. The socket stays non-blocking: every
// read and write waits in poll(), bounded by the time-out and by the deadline of the exchange.
UniqueFd ConnectOne(const addrinfo& address, Clock::time_point deadline, int& error) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (!fd) {
    error = errno;
    return {};
  }
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      return {};
    }
    const int ready = WaitReady(fd.Get(), POLLOUT, deadline);
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
      return {};
    }
    socklen_t size = sizeof(error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error) return {};
  }
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

UniqueFd ConnectTcp(const std::string& host, const std::string& port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0)
    throw ENetSock("Unable to resolve " + Endpoint(host, port) + ": " + gai_strerror(status), NetResult::Error);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int error = ETIMEDOUT;
  for (const addrinfo* address = found; address; address = address->ai_next)
    if (UniqueFd fd = ConnectOne(*address, deadline, error)) return fd;
  throw ENetSock("Connect to " + Endpoint(host, port) + " failed: " + std::strerror(error),
                 error == ETIMEDOUT ? NetResult::Timeout : NetResult::Error);
}

// The TLS handshake within the connection's deadline, as one exchange: a server that trickles its
// certificates a byte at a time, each within the time-out, cannot hold it for the sum of them. On
// a time-out errno tells it.
bool HandshakeBefore(SSL* ssl, int fd, Clock::time_point deadline) {
  for (;;) {
    int result = 0;
    {
      // One step of it: the socket does not block, so a fork waits for processor work only.
      crypto::OpenSslWork work;
      result = SSL_connect(ssl);
    }
    if (result == 1) return true;
    const short events = WantedEvents(SSL_get_error(ssl, result));
    if (!events) return false;
    const int ready = WaitReady(fd, events, deadline);
    if (ready <= 0) {
      ERR_clear_error();
      if (ready == 0) errno = ETIMEDOUT;
      return false;
    }
  }
}

std::string NameText(const X509_NAME* name) {
  crypto::ossl::BioPtr bio = crypto::ossl::WriteBio();
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return crypto::ossl::BioText(bio.get());
}

std::string CertificateText(X509* certificate) {
  crypto::ossl::BioPtr bio = crypto::ossl::WriteBio();
  X509_print(bio.get(), certificate);
  return crypto::ossl::BioText(bio.get());
}

std::string ServerEndPointHash(X509* certificate) {
  int digestNid = NID_undef;
  if (!X509_get_signature_info(certificate, &digestNid, nullptr, nullptr, nullptr)) digestNid = NID_undef;
  const EVP_MD* digest = nullptr;
  if (digestNid != NID_undef && digestNid != NID_md5 && digestNid != NID_sha1) digest = EVP_get_digestbynid(digestNid);
  if (!digest) digest = EVP_sha256();
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!crypto::ossl::Held(X509_digest, certificate, digest, hash, &length)) return {};
  return std::string(reinterpret_cast<char*>(hash), length);
}

// The client certificate, its chain and its key, read by our bounded reader: OpenSSL's own file
// loaders would open a FIFO or a device named there and wait on it. The key comes from the
// certificate file when no key file is named.
void UseClientCertificate(SSL_CTX* ctx, const NetTlsContext& context) {
  const std::string& keyFile = context.privateKeyFile.empty() ? context.certificateFile : context.privateKeyFile;
  auto fail = [&context](const std::string& why) {
    return ENetSock("Unable to load the client certificate " + context.certificateFile + ": " + why,
                    NetResult::TlsError);
  };
  std::string chain;
  SecretText keyData;
  try {
    chain = FileToString(context.certificateFile, kConfigFileReadLimit);
    keyData = SecretText(FileToString(keyFile, kKeyFileReadLimit));
  } catch (const EPelkException& error) {
    throw fail(std::string(MessageOf(error)));
  }
  ERR_clear_error();
  if (const std::string why = crypto::UseCertificateChain(ctx, chain); !why.empty()) throw fail(why);
  crypto::PrivateKeyRead read = crypto::ReadPrivateKey(keyData.str(), [&context] { return context.privatePassword; });
  if (!read.key) throw fail(read.error);
  if (SSL_CTX_use_PrivateKey(ctx, read.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw fail(crypto::ossl::TakeErrorText());
}

// The TLS settings of the context, checks on unless the context switches them off.
void Configure(SSL_CTX* ctx, SSL* ssl, const std::string& host, NetTlsContext& context) {
  SSL_CTX_set_min_proto_version(ctx, context.allowDeprecatedTls ? TLS1_VERSION : TLS1_2_VERSION);
  if (context.allowDeprecatedTls) SSL_CTX_set_security_level(ctx, 0);
  if (!context.cipherList.empty() && !SSL_CTX_set_cipher_list(ctx, context.cipherList.c_str()))
    throw ENetSock("Invalid cipher list " + context.cipherList, NetResult::TlsError);
  if (!context.certificateFile.empty()) UseClientCertificate(ctx, context);
  if (!host.empty() && !IsIpLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (context.ignoreCertificateErrors) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  if (context.caCertificatesFile.empty()) {
    // OpenSSL reads and decodes the system's bundle itself, making a certificate of each block: a
    // fork waits for it (crypto/openssl_fork.h), as for the store of a CA file named.
    if (crypto::ossl::Held(SSL_CTX_set_default_verify_paths, ctx) != 1)
      throw ENetSock("Unable to load the CA certificates : " + crypto::ossl::TakeErrorText(), NetResult::TlsError);
  } else {
    try {
      SSL_CTX_set_cert_store(ctx, crypto::GetCachedCAStore(context.caCertificatesFile));  // takes over our reference
    } catch (const EPelkException& error) {
      throw ENetSock("Unable to load the CA certificates " + context.caCertificatesFile + ": " + std::string(MessageOf(error)),
                     NetResult::TlsError);
    }
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::vector<std::string> names = SplitText(context.hostNamesCsv, ',', SplitEmpty::Drop, TrimSet::Blanks);
  if (names.empty() && IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    for (const std::string& name : names.empty() ? std::vector<std::string>{host} : names)
      X509_VERIFY_PARAM_add1_host(param, name.c_str(), name.size());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

void FillOutputs(SSL* ssl, NetTlsContext& context) {
  context.enabled = true;
  context.cipherName = std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  crypto::ossl::X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return;
  context.peerIssuer = NameText(X509_get_issuer_name(peer.get()));
  context.peerSubject = NameText(X509_get_subject_name(peer.get()));
  context.peerInfo = context.withPeerInfo ? CertificateText(peer.get()) : std::string();
  context.serverEndPointHash = ServerEndPointHash(peer.get());
}

}  // namespace

void NetTlsContext::Clear() { *this = NetTlsContext(); }

const char* NetResultText(NetResult result) {
  switch (result) {
    case NetResult::Ok: return "Ok";
    case NetResult::NoSocket: return "No Socket";
    case NetResult::Closed: return "Closed";
    case NetResult::Timeout: return "Timeout";
    case NetResult::TooManyConnections: return "Too Many Connections";
    case NetResult::TlsError: return "TLS Error";
    case NetResult::Error: break;
  }
  return "Error";
}

void CrtSocket::SslFree::operator()(ssl_st* ssl) const noexcept { crypto::ossl::Deleter<SSL, SSL_free>()(ssl); }
void CrtSocket::SslFree::operator()(ssl_ctx_st* ctx) const noexcept {
  crypto::ossl::Deleter<SSL_CTX, SSL_CTX_free>()(ctx);
}

std::unique_ptr<CrtSocket> CrtSocket::Open(const std::string& host, const std::string& port, int timeoutMs, bool tls,
                                           NetTlsContext& context) {
  std::unique_ptr<CrtSocket> socket(new CrtSocket());
  socket->host_ = host;
  socket->port_ = port;
  context.enabled = false;
  socket->timeoutMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  const auto deadline = Clock::now() + std::chrono::milliseconds(socket->timeoutMs_);
  socket->fd_ = ConnectTcp(host, port, socket->timeoutMs_);
  if (!tls) return socket;
  // A child's handshake then asks for nothing a thread of the parent may have held at the fork.
  crypto::FetchTlsAlgorithms();
  {
    // A fork waits for it (see crypto/openssl_fork.h), from the first OpenSSL call of the thread,
    // which may take one of OpenSSL's process-wide locks to register the thread.
    crypto::OpenSslWork work;
    ERR_clear_error();
    socket->ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // Records are read ahead in large blocks: a search answer is a stream of small records, and
    // reading each one's header and body apart costs two system calls per entry.
    if (socket->ctx_) SSL_CTX_set_default_read_buffer_len(socket->ctx_.get(), kTlsReadAhead);
    if (socket->ctx_) socket->ssl_.reset(SSL_new(socket->ctx_.get()));
  }
  if (!socket->ssl_) throw ENetSock("Unable to start TLS: " + crypto::ossl::TakeErrorText(), NetResult::TlsError);
  SSL_set_read_ahead(socket->ssl_.get(), 1);
  // A write returns after each record that went out, so that its deadline can count them.
  SSL_set_mode(socket->ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  try {
    Configure(socket->ctx_.get(), socket->ssl_.get(), host, context);
  } catch (const ENetSock& failure) {
    context.lastError = failure.Message();
    throw;
  }
  SSL_set_fd(socket->ssl_.get(), socket->fd_.Get());
  if (!HandshakeBefore(socket->ssl_.get(), socket->fd_.Get(), deadline)) {
    const long verify = SSL_get_verify_result(socket->ssl_.get());
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                X509_verify_cert_error_string(verify)
                                          : crypto::ossl::TakeErrorText();
    if (why.empty()) why = errno ? std::strerror(errno) : "connection closed by the peer";
    ERR_clear_error();
    context.lastError = why;
    socket->ssl_.reset();
    throw ENetSock("TLS handshake with " + Endpoint(host, port) + " failed: " + why, NetResult::TlsError);
  }
  FillOutputs(socket->ssl_.get(), context);
  return socket;
}

bool CrtSocket::Connected() const {
  if (!fd_ || madeIn_.Inherited()) return false;
  if (ssl_ && SSL_has_pending(ssl_.get())) return true;
  pollfd state{fd_.Get(), POLLIN | POLLRDHUP, 0};
  if (::poll(&state, 1, 0) < 0) return false;
  if (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
  if (state.revents & POLLIN) {
    char byte;
    if (::recv(fd_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  }
  return true;
}

NetResult CrtSocket::Failure(NetResult result) {
  lastErrno_ = errno;
  return result;
}

NetResult CrtSocket::Await(short events, Clock::time_point deadline) {
  const int ready = WaitReady(fd_.Get(), events, std::min(deadline, Clock::now() + std::chrono::milliseconds(timeoutMs_)));
  if (ready > 0) return NetResult::Ok;
  if (ready == 0) errno = EAGAIN;  // as a socket's own time-out tells it
  return Failure(ready == 0 ? NetResult::Timeout : NetResult::Error);
}

NetResult CrtSocket::Write(std::string_view data) {
  if (!fd_ || madeIn_.Inherited()) return NetResult::NoSocket;
  intake_.Follow(fd_.Get());
  // The write earns time as the peer takes its bytes (see RequestIntake), not as the send buffer
  // swallows them: a peer that takes a byte now and then holds the write no longer than one that
  // takes nothing at all, once the time its bytes earn is spent.
  ArrivalDeadline deadline(timeoutMs_, kSlowestLinkBytesPerSecond);
  while (!data.empty()) {
    errno = 0;
    size_t sent = 0;
    short events = 0;
    if (ssl_) {
      ERR_clear_error();
      // Repeated with the same arguments after a wait, as OpenSSL asks. The socket does not block: a
      // fork waits for processor work only.
      const int written = crypto::ossl::Held(SSL_write, ssl_.get(), data.data(),
                                             static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (written > 0) {
        sent = static_cast<size_t>(written);
      } else {
        const int error = SSL_get_error(ssl_.get(), written);
        events = WantedEvents(error);
        if (!events && (error == SSL_ERROR_ZERO_RETURN || errno == EPIPE || errno == ECONNRESET))
          return Failure(NetResult::Closed);
        if (!events) return Failure(NetResult::Error);
      }
    } else {
      const ssize_t written = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (written > 0) {
        sent = static_cast<size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        events = POLLOUT;
      } else {
        return Failure(errno == EPIPE || errno == ECONNRESET ? NetResult::Closed : NetResult::Error);
      }
    }
    if (events) {
      const NetResult waited = Await(events, deadline.When());
      // A full send buffer that the peer keeps taking from, at a pace that frees no room for the
      // next write within the time-out, is no silence of the peer's.
      if (waited == NetResult::Timeout && intake_.Credit(deadline, Clock::now()) && !deadline.Passed(Clock::now()))
        continue;
      if (waited != NetResult::Ok) return waited;
      continue;
    }
    intake_.Wrote(static_cast<int64_t>(sent));
    intake_.Credit(deadline, Clock::now());
    data.remove_prefix(sent);
  }
  return NetResult::Ok;
}

int64_t CrtSocket::Taken() { return fd_ ? intake_.Take() : 0; }

NetResult CrtSocket::ReadPlain(char* dest, size_t most, size_t& got, Clock::time_point deadline) {
  for (;;) {
    errno = 0;
    const ssize_t read = ::recv(fd_.Get(), dest, most, 0);
    if (read > 0) {
      got = static_cast<size_t>(read);
      return NetResult::Ok;
    }
    if (read < 0 && errno == EINTR) continue;
    if (read < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const NetResult waited = Await(POLLIN, deadline);
      if (waited != NetResult::Ok) return waited;
      continue;
    }
    return Failure(read == 0 || errno == ECONNRESET ? NetResult::Closed : NetResult::Error);
  }
}

NetResult CrtSocket::ReadTls(char* dest, size_t most, size_t& got, Clock::time_point deadline) {
  for (;;) {
    errno = 0;
    ERR_clear_error();
    const int read = crypto::ossl::Held(SSL_read, ssl_.get(), dest, static_cast<int>(std::min<size_t>(most, 1 << 30)));
    if (read > 0) {
      got = static_cast<size_t>(read);
      break;
    }
    const int error = SSL_get_error(ssl_.get(), read);
    if (const short events = WantedEvents(error)) {
      const NetResult waited = Await(events, deadline);
      if (waited != NetResult::Ok) return waited;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0) || errno == ECONNRESET)
      return Failure(NetResult::Closed);
    return Failure(NetResult::Error);
  }
  // One record per SSL_read: take the whole ones already read ahead too, never waiting for the
  // rest of one. A failure after some bytes shows again on the next read.
  while (got < most && SSL_has_pending(ssl_.get())) {
    const int more =
        crypto::ossl::Held(SSL_read, ssl_.get(), dest + got, static_cast<int>(std::min<size_t>(most - got, 1 << 30)));
    if (more <= 0) break;
    got += static_cast<size_t>(more);
  }
  ERR_clear_error();
  return NetResult::Ok;
}

NetResult CrtSocket::ReadInto(char* dest, size_t most, size_t& got) {
  got = 0;
  if (!fd_ || madeIn_.Inherited()) return NetResult::NoSocket;
  const Clock::time_point deadline =
      readDeadline_ != Clock::time_point::max() ? readDeadline_ : Clock::now() + std::chrono::milliseconds(timeoutMs_);
  return ssl_ ? ReadTls(dest, most, got, deadline) : ReadPlain(dest, most, got, deadline);
}

void CrtSocket::Close() {
  if (ssl_ && fd_ && !madeIn_.Inherited()) {
    // A close_notify the peer may or may not read; never wait for its answer (the socket does not
    // block).
    crypto::ossl::Held(SSL_shutdown, ssl_.get());
    ERR_clear_error();
  }
  ssl_.reset();
  ctx_.reset();
  fd_.Reset();
}

}  // namespace rz::ldap
