// Non-blocking reads and writes of the peer-cache service's connections, plain or TLS.
#include "peercache/peer_cache_connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/net/wait_time.h"
#include "common/exit_phase.h"
#include "crypto/openssl_fork.h"
#include "crypto/ossl.h"

namespace rz::peercache {
namespace {

constexpr size_t kMaxRequestHead = 16384;
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr size_t kTlsPiece = 256 * 1024;
// What the session's records gather into before they go to the socket: one send carries many
// 16 KiB records instead of one, and the stack moves them in large segments.
constexpr long kGatheredRecords = 256 * 1024;

}  // namespace

void BlockSigpipeInThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void DiscardPendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

PeerConnection::PeerConnection(UniqueFd fd, uint32_t address, bool fromLoopback, Clock::time_point deadline)
    : fd_(std::move(fd)), address_(address), fromLoopback_(fromLoopback), deadline_(0, 0, deadline), intake_(Fd()) {}

void PeerConnection::SetDeadline(std::chrono::milliseconds timeout, int64_t floorBytesPerSecond) {
  deadline_ = ArrivalDeadline(timeout.count(), floorBytesPerSecond);
  intake_ = RequestIntake(Fd());
}

bool PeerConnection::Paced(Clock::duration waited) {
  const Clock::time_point now = Clock::now();
  intake_.Credit(deadline_, now);
  if (intake_.Queued() == 0) deadline_.Held(waited);
  return !deadline_.Passed(now);
}

PeerConnection::HeadState PeerConnection::ReadHead(SSL_CTX* tls, short& events) {
  events = POLLIN;
  if (!decided_) {
    unsigned char first = 0;
    ssize_t peeked = recv(Fd(), &first, 1, MSG_PEEK);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return HeadState::More;
    if (peeked <= 0) return HeadState::Failed;
    decided_ = true;
    if (first == kTlsHandshakeRecord && tls) {
      crypto::OpenSslWork work;  // a fork waits for it: see crypto/openssl_fork.h
      ssl_.reset(SSL_new(tls));
      if (!ssl_ || SSL_set_fd(ssl_.get(), Fd()) != 1) return HeadState::Failed;
      SSL_set_accept_state(ssl_.get());
    }
  }
  char buffer[4096];
  for (;;) {
    if (head_.find("\r\n\r\n") != std::string::npos) {
      if (ssl_ && !KernelTls() && !gathering_) GatherRecords();
      return HeadState::Complete;
    }
    if (head_.size() > kMaxRequestHead) return HeadState::Failed;
    if (ssl_) {
      ERR_clear_error();
      int count = 0;
      {
        // The handshake's steps: the socket does not block, so a fork waits for processor work only.
        crypto::OpenSslWork work;
        count = SSL_read(ssl_.get(), buffer, sizeof buffer);
      }
      if (count > 0) {
        head_.append(buffer, static_cast<size_t>(count));
        continue;
      }
      int error = SSL_get_error(ssl_.get(), count);
      if (error == SSL_ERROR_WANT_READ) return HeadState::More;
      if (error == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
        return HeadState::More;
      }
      DiscardPendingSigpipe();  // a handshake write to a client that went away
      return HeadState::Failed;
    }
    ssize_t count = recv(Fd(), buffer, sizeof buffer, 0);
    if (count > 0) {
      head_.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadState::More;
    return HeadState::Failed;
  }
}

bool PeerConnection::Wait(short events, int wake) {
  // A client that keeps taking from a full send buffer earns its time as it does, also when it
  // frees too little at a time for the socket to call itself writable.
  const Clock::time_point now = Clock::now();
  intake_.Credit(deadline_, now);
  if (deadline_.Passed(now)) return false;
  pollfd waits[2] = {{Fd(), events, 0}, {wake, POLLIN, 0}};
  int ready = poll(waits, wake >= 0 ? 2 : 1, std::min(WaitMsUntil(deadline_.When(), now), 60000));
  ParkIfExiting();  // see common/exit_phase.h
  if (ready < 0) return errno == EINTR;
  if (wake >= 0 && waits[1].revents) return false;
  return true;  // ready, or a slice of the wait passed: the caller tries again
}

void PeerConnection::GatherRecords() {
  // Past the handshake only: the handshake flushes its own flights, and the kernel, where it
  // encrypts, must see the socket itself. Without the buffer each record simply goes alone.
  BIO* socket = SSL_get_wbio(ssl_.get());
  crypto::ossl::BioPtr buffer = crypto::ossl::Made<crypto::ossl::BioPtr>(BIO_new, BIO_f_buffer());
  if (!buffer || BIO_set_write_buffer_size(buffer.get(), kGatheredRecords) != 1 || BIO_up_ref(socket) != 1) return;
  // Drops the session's own reference to `socket`, and frees a BIO: a fork waits for it.
  crypto::OpenSslWork work;
  SSL_set0_wbio(ssl_.get(), BIO_push(buffer.release(), socket));
  gathering_ = true;
}

bool PeerConnection::Flush(int wake) {
  if (!gathering_) return true;
  BIO* out = SSL_get_wbio(ssl_.get());
  for (;;) {
    if (BIO_flush(out) > 0) return true;
    if (!BIO_should_retry(out) || !Wait(POLLOUT, wake)) {
      DiscardPendingSigpipe();
      return false;
    }
  }
}

bool PeerConnection::Write(std::string_view data, int wake) { return Send(data, wake) && Flush(wake); }

bool PeerConnection::Send(std::string_view data, int wake) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      const int most = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
      int sent = crypto::ossl::Held(SSL_write, ssl_.get(), data.data(), most);
      if (sent > 0) {
        // Counted as it enters the session: what the gathering buffer still holds (at most
        // kGatheredRecords) may earn its time early, once.
        intake_.Wrote(sent);
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      int error = SSL_get_error(ssl_.get(), sent);
      if ((error == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, wake)) || (error == SSL_ERROR_WANT_READ && Wait(POLLIN, wake)))
        continue;
    } else {
      ssize_t sent = send(Fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        intake_.Wrote(sent);
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, wake)) continue;
    }
    DiscardPendingSigpipe();
    return false;
  }
  return true;
}

bool PeerConnection::KernelTls() const { return ssl_ && BIO_get_ktls_send(SSL_get_wbio(ssl_.get())); }

bool PeerConnection::SendFile(int file, off_t& position, size_t count, int wake) {
  if (KernelTls()) return SendFileThroughKernelTls(file, position, count, wake);
  if (ssl_) return SendFileThroughSession(file, position, count, wake);
  while (count > 0) {
    ssize_t sent = sendfile(Fd(), file, &position, count);
    if (sent > 0) {
      intake_.Wrote(sent);
      count -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, wake)) continue;
    DiscardPendingSigpipe();
    return false;
  }
  return true;
}

bool PeerConnection::SendFileThroughKernelTls(int file, off_t& position, size_t count, int wake) {
  while (count > 0) {
    ERR_clear_error();
    ossl_ssize_t sent = SSL_sendfile(ssl_.get(), file, position, count, 0);
    if (sent > 0) {
      intake_.Wrote(sent);
      position += sent;
      count -= static_cast<size_t>(sent);
      continue;
    }
    if (SSL_get_error(ssl_.get(), static_cast<int>(sent)) == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, wake)) continue;
    DiscardPendingSigpipe();
    return false;
  }
  return true;
}

bool PeerConnection::SendFileThroughSession(int file, off_t& position, size_t count, int wake) {
  // The session encrypts in user space: read a piece and write it through it. Large pieces let
  // the library fill whole records back to back, with fewer reads of the file.
  if (piece_.empty()) piece_.resize(kTlsPiece);
  while (count > 0) {
    ssize_t got = pread(file, piece_.data(), std::min(count, piece_.size()), position);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !Send(std::string_view(piece_.data(), static_cast<size_t>(got)), wake)) return false;
    position += got;
    count -= static_cast<size_t>(got);
  }
  return Flush(wake);
}

}  // namespace rz::peercache
