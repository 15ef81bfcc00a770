// One client connection of the peer-cache service, in clear or TLS. The socket is non-blocking
// throughout: every wait is bounded by the request's deadline and ends when the service stops,
// so a client that sends a few bytes and stops, or stops reading, cannot hold the service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/arrival_deadline.h"
#include "common/net/send_queue.h"
#include "common/unique_fd.h"
#include "peercache/peer_cache_tls.h"

namespace rz::peercache {

using Clock = std::chrono::steady_clock;

class PeerConnection {
 public:
  // `fd` must be non-blocking; `address` is the client's IPv4 address in network byte order. The
  // request head must arrive by `deadline`.
  PeerConnection(UniqueFd fd, uint32_t address, bool fromLoopback, Clock::time_point deadline);

  int Fd() const { return fd_.Get(); }
  uint32_t Address() const { return address_; }
  bool FromLoopback() const { return fromLoopback_; }
  bool Tls() const { return ssl_ != nullptr; }
  // Whether the kernel encrypts what the session sends (known once the handshake is done).
  bool KernelTls() const;
  Clock::time_point Deadline() const { return deadline_.When(); }
  // What is written from now on must be taken by the client within `timeout`, plus the time each
  // byte it takes earns at `floorBytesPerSecond` (0: the time-out alone); see ArrivalDeadline and
  // RequestIntake, the one rule of every exchange with a deadline.
  void SetDeadline(std::chrono::milliseconds timeout, int64_t floorBytesPerSecond = 0);
  // The service held the next bytes back for `waited` on its own rate limit. A client that had
  // taken all it was given was waiting on the service, not silent: that time does not count
  // against it. One that had not is slow of its own, and its deadline stays. False when the
  // deadline has passed: what the send buffer still had room for is no reason to go on.
  bool Paced(Clock::duration waited);

  enum class HeadState { More, Complete, Failed };
  // Goes on with the request head as far as it can without waiting: the TLS handshake when the
  // client opens with one and `tls` is given, then reads, bounded in size. With More, `events`
  // says what to poll for.
  HeadState ReadHead(SSL_CTX* tls, short& events);
  std::string_view Head() const { return head_; }

  // Writes all of `data` / `count` bytes of `file` from `position`, waiting as needed until the
  // deadline; false when the client went away, the deadline passed or `wake` became readable.
  bool Write(std::string_view data, int wake);
  bool SendFile(int file, off_t& position, size_t count, int wake);
  // Closes this process's copy of the socket and nothing else: in a forked child the connection
  // and its TLS session are the parent's, which a TLS close would end.
  void CloseCopy() { fd_.Reset(); }

 private:
  bool Wait(short events, int wake);
  // Lets the session's records gather into one buffer on their way to the socket.
  void GatherRecords();
  // Like Write, leaving gathered records in the buffer; Flush sends them.
  bool Send(std::string_view data, int wake);
  bool Flush(int wake);
  bool SendFileThroughKernelTls(int file, off_t& position, size_t count, int wake);
  bool SendFileThroughSession(int file, off_t& position, size_t count, int wake);

  UniqueFd fd_;
  SslPtr ssl_;
  uint32_t address_;
  bool fromLoopback_;
  bool decided_ = false;  // whether the connection speaks TLS is known
  bool gathering_ = false;  // the session writes into a buffer in front of the socket
  ArrivalDeadline deadline_;
  RequestIntake intake_;  // what the client has taken of the bytes written
  std::string head_;
  std::vector<char> piece_;  // what the session encrypts next, when the kernel does not
};

// Service threads write to sockets whose peer may be gone; sendfile and the TLS library's writes
// take no MSG_NOSIGNAL, so the thread keeps SIGPIPE blocked and drops the one a failed write left.
void BlockSigpipeInThisThread();
void DiscardPendingSigpipe();

}  // namespace rz::peercache
