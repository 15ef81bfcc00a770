// The TCP client socket of the directory client, with or without TLS.
#include "crypto/tls_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/exceptions.h"
#include "common/files.h"
#include "common/secret_text.h"
#include "common/string_array.h"
#include "common/wait_time.h"
#include "crypto/ca_store_cache.h"
#include "crypto/certificate_chain_pem.h"
#include "crypto/crypt_cert.h"
#include "crypto/ossl.h"

namespace rz::crypto {
namespace {

using Clock = std::chrono::steady_clock;

// The block in which TLS records are read from the socket.
constexpr size_t kTlsReadAhead = 64 * 1024;

// A host counts as a literal when it parses as IPv4 or IPv6 numeric text; an in6_addr is large
// enough to hold either result. Literals get no server name indication, and they decide whether
// verification checks an address or a name.
bool IsIpLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Joins host and port as "host:port". The result is used only in the text of error messages.
std::string Endpoint(const std::string& host, const std::string& port) { return host + ":" + port; }

// Connects one address without blocking past the deadline; the socket is left blocking, with
// the time-out on each read and write.
UniqueFd ConnectOne(const addrinfo& address, Clock::time_point deadline, int timeoutMs, int& error) {
  // The socket is made non-blocking so connect() returns EINPROGRESS at once, and poll() can then
  // bound the wait. SOCK_CLOEXEC keeps it out of any child process that is started.
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  // On failure the empty descriptor and the errno in `error` send the caller on to the next
  // address.
  if (!fd) {
    error = errno;
    return {};
  }
  // An immediate success, which can happen on loopback, skips the wait and the SO_ERROR check.
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      return {};
    }
    // Every address shares one deadline and gets only what is left of it. For example, with 5000
    // ms and two addresses, a first attempt that hangs for 5000 ms leaves 0 for the second, which
    // then fails as ETIMEDOUT without polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wait{fd.Get(), POLLOUT, 0};
    const int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
    // When no time is left, poll() is not called, and ready stays 0, which is reported as a
    // time-out.
    if (ready <= 0) {
      error = ready == 0 ? ETIMEDOUT : errno;
      return {};
    }
    // Writability only says the attempt has finished. SO_ERROR tells whether it succeeded, for
    // example by yielding ECONNREFUSED, and it writes that code into `error`.
    socklen_t size = sizeof(error);
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error) return {};
  }
  // The socket goes back to blocking. From here on, reads and writes are bounded by SO_RCVTIMEO
  // and SO_SNDTIMEO rather than by poll().
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
  timeval each{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &each, sizeof(each));
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &each, sizeof(each));
  // TCP_NODELAY lets small requests leave at once instead of waiting to be merged.
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Resolves the host and tries each address in getaddrinfo order until one connects. All of them
// share one deadline of timeoutMs, and any failure throws ENetSock.
UniqueFd ConnectTcp(const std::string& host, const std::string& port, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The deadline is taken only after this call, so the time spent resolving is not counted against
  // timeoutMs.
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0)
    throw ENetSock("Unable to resolve " + Endpoint(host, port) + ": " + gai_strerror(status), NetResult::Error);
  // The address list is freed on every exit, including the return from inside the loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Each failed attempt overwrites `error`, so the message reports only the last address's cause.
  // ETIMEDOUT remains only if no attempt set anything else.
  int error = ETIMEDOUT;
  for (const addrinfo* address = found; address; address = address->ai_next)
    if (UniqueFd fd = ConnectOne(*address, deadline, timeoutMs, error)) return fd;
  // The result is Timeout only when the last failure was ETIMEDOUT; any other cause is reported as
  // Error.
  throw ENetSock("Connect to " + Endpoint(host, port) + " failed: " + std::strerror(error),
                 error == ETIMEDOUT ? NetResult::Timeout : NetResult::Error);
}

// The TLS handshake within the connection's deadline, as one exchange: a server that trickles its
// certificates a byte at a time, each within the read time-out, cannot hold it for the sum of
// them. The socket blocks again afterwards; on a time-out errno tells it.
bool HandshakeBefore(SSL* ssl, int fd, Clock::time_point deadline) {
  // The original flags are kept so that exactly these flags are restored after the loop.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool done = false;
  for (;;) {
    // On the non-blocking socket, SSL_connect returns WANT_READ or WANT_WRITE instead of waiting
    // inside OpenSSL.
    const int result = SSL_connect(ssl);
    if (result == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(ssl, result);
    // Any other error, such as a protocol failure, a failed certificate check or a closed
    // connection, yields no events. The loop then ends with done still false.
    const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) break;
    pollfd wait{fd, events, 0};
    const int ready = ::poll(&wait, 1, WaitMsUntil(deadline));
    // A signal only interrupts the poll; the loop retries with the time that remains.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready == 0 && Clock::now() < deadline) continue;  // a wait longer than poll() takes
      // The queue is emptied on a time-out so that Open finds no OpenSSL text and reports errno's
      // message instead.
      ERR_clear_error();
      if (ready == 0) errno = ETIMEDOUT;
      break;
    }
  }
  // fcntl may change errno. Saving it keeps the handshake's cause for Open's message.
  const int saved = errno;
  ::fcntl(fd, F_SETFL, flags);
  errno = saved;
  return done;
}

// Renders a name in RFC 2253 form through a memory BIO. The results fill peerIssuer and
// peerSubject.
std::string NameText(const X509_NAME* name) {
  ossl::BioPtr bio = ossl::WriteBio();
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return ossl::BioText(bio.get());
}

// Produces X509_print's full human-readable dump of the certificate. It is built only when
// withPeerInfo asks for it.
std::string CertificateText(X509* certificate) {
  ossl::BioPtr bio = ossl::WriteBio();
  X509_print(bio.get(), certificate);
  return ossl::BioText(bio.get());
}

// Hashes the DER certificate with the digest of its own signature algorithm, returned as raw bytes
// and not hex. MD5, SHA-1 or an unknown algorithm is replaced by SHA-256. For example,
// sha384WithRSAEncryption gives 48 bytes, and sha1WithRSAEncryption gives 32.
std::string ServerEndPointHash(X509* certificate) {
  int digestNid = NID_undef;
  if (!X509_get_signature_info(certificate, &digestNid, nullptr, nullptr, nullptr)) digestNid = NID_undef;
  const EVP_MD* digest = nullptr;
  if (digestNid != NID_undef && digestNid != NID_md5 && digestNid != NID_sha1) digest = EVP_get_digestbynid(digestNid);
  if (!digest) digest = EVP_sha256();
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Returns an empty string when hashing fails.
  if (!X509_digest(certificate, digest, hash, &length)) return {};
  return std::string(reinterpret_cast<char*>(hash), length);
}

// The client certificate, its chain and its key, read by our bounded reader: OpenSSL's own file
// loaders would open a FIFO or a device named there and wait on it. The key comes from the
// certificate file when no key file is named.
void UseClientCertificate(SSL_CTX* ctx, const NetTlsContext& context) {
  const std::string& keyFile = context.privateKeyFile.empty() ? context.certificateFile : context.privateKeyFile;
  // The lambda builds the exception without throwing it. That way every failure names the
  // certificate file, even when the key file is the one at fault.
  auto fail = [&context](const std::string& why) {
    return ENetSock("Unable to load the client certificate " + context.certificateFile + ": " + why,
                    NetResult::TlsError);
  };
  std::string chain;
  SecretText keyData;
  try {
    // Read errors from FileToString, such as a missing file or one over the limit, become TlsError
    // with their own text.
    chain = FileToString(context.certificateFile, kConfigFileReadLimit);
    keyData = SecretText(FileToString(keyFile, kKeyFileReadLimit));
  } catch (const EPelkException& error) {
    throw fail(error.what());
  }
  // Stale errors are cleared so that TakeErrorText reports only this load's failures.
  ERR_clear_error();
  if (!UseCertificateChain(ctx, chain)) throw fail(ossl::TakeErrorText());
  // The password is passed as a callback rather than a value, so ReadPrivateKey obtains it only
  // when it calls for it.
  PrivateKeyRead read = ReadPrivateKey(keyData.str(), [&context] { return context.privatePassword; });
  if (!read.key) throw fail(read.error);
  // SSL_CTX_check_private_key compares the key with the certificate already set, so the chain must
  // be loaded before this step.
  if (SSL_CTX_use_PrivateKey(ctx, read.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw fail(ossl::TakeErrorText());
}

// The TLS settings of the context, checks on unless the context switches them off.
void Configure(SSL_CTX* ctx, SSL* ssl, const std::string& host, NetTlsContext& context) {
  // Without the deprecated switch, TLS 1.2 is the lowest version. With it, TLS 1.0 is allowed and
  // security level 0 lifts OpenSSL's default limits on weak keys and ciphers.
  SSL_CTX_set_min_proto_version(ctx, context.allowDeprecatedTls ? TLS1_VERSION : TLS1_2_VERSION);
  if (context.allowDeprecatedTls) SSL_CTX_set_security_level(ctx, 0);
  // An empty list keeps OpenSSL's default. An invalid list fails here, before any byte goes to the
  // server.
  if (!context.cipherList.empty() && !SSL_CTX_set_cipher_list(ctx, context.cipherList.c_str()))
    throw ENetSock("Invalid cipher list " + context.cipherList, NetResult::TlsError);
  if (!context.certificateFile.empty()) UseClientCertificate(ctx, context);
  // The server name is sent only for a host name; an empty host or an address literal sends none.
  if (!host.empty() && !IsIpLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  // Ignoring errors loads no CA store and sets no name check, so the handshake accepts whatever
  // certificate the server shows.
  if (context.ignoreCertificateErrors) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  // Without a CA file, OpenSSL's default system locations are loaded.
  if (context.caCertificatesFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
      throw ENetSock("Unable to load the CA certificates : " + ossl::TakeErrorText(), NetResult::TlsError);
  } else {
    try {
      SSL_CTX_set_cert_store(ctx, GetCachedCAStore(context.caCertificatesFile));  // takes over our reference
    } catch (const EPelkException& error) {
      throw ENetSock("Unable to load the CA certificates " + context.caCertificatesFile + ": " + error.what(),
                     NetResult::TlsError);
    }
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Only a whole leftmost label may be a wildcard: "*.example.com" matches "a.example.com", but
  // "a*.example.com" matches nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The list is split on commas, with blanks trimmed and empty items dropped: "a.com, ,b.com"
  // gives {"a.com", "b.com"}.
  const std::vector<std::string> names = SplitText(context.hostNamesCsv, ',', SplitEmpty::Drop, TrimSet::Blanks);
  // With no names listed and an address literal as host, the certificate must carry that IP
  // address. In every other case it is checked against host names.
  if (names.empty() && IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A null name clears any earlier names, so the adds build a fresh list. A certificate that
    // matches any one of them passes.
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    // Without a list, the connection's own host is the only accepted name.
    for (const std::string& name : names.empty() ? std::vector<std::string>{host} : names)
      X509_VERIFY_PARAM_add1_host(param, name.c_str(), name.size());
  }
  // With VERIFY_PEER and no callback, a verification error fails the handshake, and Open then
  // reports it through SSL_get_verify_result.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

// Runs only after a successful handshake. cipherName joins the protocol version and the cipher,
// for example "TLSv1.3 TLS_AES_256_GCM_SHA384".
void FillOutputs(SSL* ssl, NetTlsContext& context) {
  context.enabled = true;
  context.cipherName = std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  // The get1 call takes a reference that X509Ptr releases. When the server sent no certificate,
  // the peer fields keep whatever they held before.
  ossl::X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return;
  context.peerIssuer = NameText(X509_get_issuer_name(peer.get()));
  context.peerSubject = NameText(X509_get_subject_name(peer.get()));
  // peerInfo is emptied when not asked for, so an earlier dump does not linger.
  context.peerInfo = context.withPeerInfo ? CertificateText(peer.get()) : std::string();
  context.serverEndPointHash = ServerEndPointHash(peer.get());
}

}  // namespace

// Assigning a default-constructed object resets every field at once.
void NetTlsContext::Clear() { *this = NetTlsContext(); }

// Error, and any value outside the listed cases, falls through to "Error".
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

// Two overloads let one deleter type serve both the SSL and the SSL_CTX members.
void CrtSocket::SslFree::operator()(ssl_st* ssl) const noexcept { SSL_free(ssl); }
void CrtSocket::SslFree::operator()(ssl_ctx_st* ctx) const noexcept { SSL_CTX_free(ctx); }

// Connects TCP first, then builds the context and the SSL, configures them and runs the handshake.
// One deadline covers both connect and handshake: with 5000 ms, a connect that takes 1200 leaves
// 3800 for the handshake. A time-out of 0 or below becomes 5000.
std::unique_ptr<CrtSocket> CrtSocket::Open(const std::string& host, const std::string& port, int timeoutMs, bool tls,
                                           NetTlsContext& context) {
  std::unique_ptr<CrtSocket> socket(new CrtSocket());
  socket->host_ = host;
  socket->port_ = port;
  // enabled is cleared first, so any failure leaves it false; only FillOutputs sets it.
  context.enabled = false;
  // readWaitMs_ mirrors the SO_RCVTIMEO that ConnectOne sets, which lets LimitReadWait skip
  // setsockopt when nothing changes.
  socket->timeoutMs_ = socket->readWaitMs_ = timeoutMs > 0 ? timeoutMs : 5000;
  const auto deadline = Clock::now() + std::chrono::milliseconds(socket->timeoutMs_);
  socket->fd_ = ConnectTcp(host, port, socket->timeoutMs_);
  // Without TLS, ssl_ stays null, and Write and ReadInto fall back to send() and recv().
  if (!tls) return socket;
  ERR_clear_error();
  socket->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  // Records are read ahead in large blocks: a search answer is a stream of small records, and
  // reading each one's header and body apart costs two system calls per entry.
  if (socket->ctx_) SSL_CTX_set_default_read_buffer_len(socket->ctx_.get(), kTlsReadAhead);
  // The SSL is made after the buffer length is set on the context, so it takes that length.
  if (socket->ctx_) socket->ssl_.reset(SSL_new(socket->ctx_.get()));
  // A failure to make either the context or the SSL ends here with a single message.
  if (!socket->ssl_) throw ENetSock("Unable to start TLS: " + ossl::TakeErrorText(), NetResult::TlsError);
  // Read-ahead lets one recv pull several records. ReadInto then drains them through
  // SSL_has_pending.
  SSL_set_read_ahead(socket->ssl_.get(), 1);
  try {
    Configure(socket->ctx_.get(), socket->ssl_.get(), host, context);
  } catch (const ENetSock& failure) {
    context.lastError = failure.Message();
    throw;
  }
  // The descriptor remains owned by fd_, which alone closes it.
  SSL_set_fd(socket->ssl_.get(), socket->fd_.Get());
  if (!HandshakeBefore(socket->ssl_.get(), socket->fd_.Get(), deadline)) {
    // The reason is chosen in order: a certificate verification error, then OpenSSL's error queue,
    // then errno's text, and last a peer close.
    const long verify = SSL_get_verify_result(socket->ssl_.get());
    std::string why = verify != X509_V_OK ? std::string("certificate verify failed: ") +
                                                X509_verify_cert_error_string(verify)
                                          : ossl::TakeErrorText();
    if (why.empty()) why = errno ? std::strerror(errno) : "connection closed by the peer";
    ERR_clear_error();
    context.lastError = why;
    socket->ssl_.reset();
    throw ENetSock("TLS handshake with " + Endpoint(host, port) + " failed: " + why, NetResult::TlsError);
  }
  FillOutputs(socket->ssl_.get(), context);
  return socket;
}

// Checks without blocking. Decrypted bytes already buffered prove the link is alive without a
// system call. A hang-up or error flag, or a readable socket whose peek returns 0 bytes, means the
// peer has closed. Otherwise the socket counts as connected. The peek consumes nothing, so raw TLS
// bytes stay for SSL_read.
bool CrtSocket::Connected() const {
  if (!fd_) return false;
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

// Captures errno at the moment of failure, so callers can read it after later calls have changed
// errno.
NetResult CrtSocket::Failure(NetResult result) {
  lastErrno_ = errno;
  return result;
}

// Loops until every byte is sent, because send() and SSL_write may take only part. Each call is
// capped at 1 GiB to fit an int, so 3 GiB takes at least three calls.
NetResult CrtSocket::Write(std::string_view data) {
  if (!fd_) return NetResult::NoSocket;
  while (!data.empty()) {
    // errno is zeroed so that a stale value is not taken as this call's cause.
    errno = 0;
    ssize_t sent;
    if (ssl_) {
      ERR_clear_error();
      const int written = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (written <= 0) {
        const int error = SSL_get_error(ssl_.get(), written);
        // Closed covers the peer's close_notify as well as a broken or reset connection.
        if (error == SSL_ERROR_ZERO_RETURN || errno == EPIPE || errno == ECONNRESET) return Failure(NetResult::Closed);
        // EAGAIN here means the socket's send time-out, SO_SNDTIMEO, expired.
        return Failure(errno == EAGAIN ? NetResult::Timeout : NetResult::Error);
      }
      sent = written;
    } else {
      // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that would end the
      // process.
      sent = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        // An interrupted send retries the same remaining bytes.
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return Failure(NetResult::Closed);
        return Failure(errno == EAGAIN ? NetResult::Timeout : NetResult::Error);
      }
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return NetResult::Ok;
}

// Performs one SSL_read capped at 1 GiB. It maps OpenSSL's outcome to a NetResult, and Failure
// records errno on every failure.
NetResult CrtSocket::ReadTls(char* dest, size_t most, size_t& got) {
  errno = 0;
  ERR_clear_error();
  const int read = SSL_read(ssl_.get(), dest, static_cast<int>(std::min<size_t>(most, 1 << 30)));
  if (read > 0) {
    got = static_cast<size_t>(read);
    return NetResult::Ok;
  }
  const int error = SSL_get_error(ssl_.get(), read);
  // SYSCALL with errno 0 is an end of stream without close_notify, and it is treated as Closed,
  // like a clean shutdown.
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0) || errno == ECONNRESET)
    return Failure(NetResult::Closed);
  // EAGAIN comes from SO_RCVTIMEO expiring, and is reported as Timeout.
  return Failure(errno == EAGAIN ? NetResult::Timeout : NetResult::Error);
}

NetResult CrtSocket::ReadInto(char* dest, size_t most, size_t& got) {
  // got is zeroed first, so every failure reports nothing read.
  got = 0;
  if (!fd_) return NetResult::NoSocket;
  for (;;) {
    errno = 0;
    if (ssl_) {
      const NetResult first = ReadTls(dest, most, got);
      // One record per SSL_read: take the others already read ahead too. A failure after some
      // bytes shows again on the next read.
      size_t more = 0;
      // Draining continues only after a first success, and stops when the buffer is full, nothing
      // is pending, or a read fails. For example, with most 4096, a 1000-byte first record and
      // 2500 bytes pending, the second call may take up to 3096.
      while (first == NetResult::Ok && got < most && SSL_has_pending(ssl_.get()) &&
             ReadTls(dest + got, most - got, more) == NetResult::Ok)
        got += more;
      return first;
    }
    // recv may return fewer bytes than `most`; the caller sees the count in got.
    const ssize_t read = ::recv(fd_.Get(), dest, most, 0);
    if (read > 0) {
      got = static_cast<size_t>(read);
      return NetResult::Ok;
    }
    if (read < 0 && errno == EINTR) continue;
    // A zero-byte recv is the peer's orderly close.
    if (read == 0 || errno == ECONNRESET) return Failure(NetResult::Closed);
    return Failure(errno == EAGAIN ? NetResult::Timeout : NetResult::Error);
  }
}

// Clamps the wait to the connection time-out: with a time-out of 5000, 200 gives 200, while 9000,
// 0 or a negative value gives 5000. readWaitMs_ changes only when setsockopt succeeds, so a failed
// attempt is retried on the next call.
void CrtSocket::LimitReadWait(int waitMs) {
  const int wait = waitMs > 0 ? std::min(waitMs, timeoutMs_) : timeoutMs_;
  if (!fd_ || wait == readWaitMs_) return;
  const timeval each{wait / 1000, (wait % 1000) * 1000};
  if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &each, sizeof(each)) == 0) readWaitMs_ = wait;
}

// Frees the SSL first, then the context. The descriptor closes last, after the shutdown has
// written to it.
void CrtSocket::Close() {
  if (ssl_ && fd_) {
    // A close_notify the peer may or may not read; never wait for its answer.
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ssl_.reset();
  ctx_.reset();
  fd_.Reset();
}

}  // namespace rz::crypto
