// The TCP client socket of the directory client, with or without TLS: connect with a time-out,
// check the peer's certificate and host name, read and write with a time-out and a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/exceptions.h"
#include "common/fork_safety.h"
#include "common/net/send_queue.h"
#include "common/secret_text.h"
#include "common/unique_fd.h"

// OpenSSL's connection and context, declared at its own scope: this header needs none of its headers.
struct ssl_st;
struct ssl_ctx_st;

namespace rz::ldap {

// The TLS options of a connection, and what the connection made of them. Inputs are read when a
// connection opens; outputs are written by it.
struct NetTlsContext {
  bool enabled = false;  // output: TLS established
  bool ignoreCertificateErrors = false;
  bool withPeerInfo = false;
  bool allowDeprecatedTls = false;
  bool clientCertificateAuthentification = false;  // server side only: kept for the record
  bool clientVerifyOne = false;                    // server side only: kept for the record
  std::string certificateFile;
  std::string privateKeyFile;
  SecretText privatePassword;
  std::string caCertificatesFile;
  std::string cipherList;
  std::string hostNamesCsv;  // names the peer certificate may carry instead of the host connected to
  std::string cipherName;    // outputs from here on
  std::string peerIssuer;
  std::string peerSubject;
  std::string peerInfo;
  std::string lastError;
  // The peer certificate's "tls-server-end-point" channel-binding hash (RFC 5929): the DER hashed
  // with the certificate's signature hash, SHA-256 for MD5, SHA-1 or no hash.
  std::string serverEndPointHash;

  // Every field back to its default.
  void Clear();
};

enum class NetResult { Ok, NoSocket, Closed, Timeout, Error, TooManyConnections, TlsError };
const char* NetResultText(NetResult result);

class ENetSock : public EPelkException {
 public:
  ENetSock(std::string message, NetResult result) : EPelkException(std::move(message)), result_(result) {}
  NetResult Result() const noexcept { return result_; }

 private:
  NetResult result_;
};

class CrtSocket {
 public:
  // Connects to host:port within timeoutMs (also the time-out of every later read and write)
  // and, with `tls`, runs the handshake with `context`: the certificate chain and the host name
  // (or one of context.hostNamesCsv) are checked unless context.ignoreCertificateErrors. Fills
  // the context's outputs. Throws ENetSock.
  static std::unique_ptr<CrtSocket> Open(const std::string& host, const std::string& port, int timeoutMs, bool tls,
                                         NetTlsContext& context);
  ~CrtSocket() { Close(); }
  CrtSocket(const CrtSocket&) = delete;
  CrtSocket& operator=(const CrtSocket&) = delete;

  // True while the socket is open and the peer has not closed its side; never in a forked child,
  // where the connection is the parent's (see common/fork_safety.h).
  bool Connected() const;
  bool IsTls() const { return ssl_ != nullptr; }
  const std::string& Server() const { return host_; }
  const std::string& Port() const { return port_; }
  // errno of the last failed call.
  int LastErrno() const { return lastErrno_; }

  // Writes all of `data`. Each wait for the peer to take more lasts at most the time-out unless the
  // peer took some meanwhile, and the whole write ends by a deadline that starts at the time-out
  // and moves with the bytes the peer takes at the slowest rate a real link keeps
  // (kSlowestLinkBytesPerSecond).
  NetResult Write(std::string_view data);
  // Reads what arrives into `dest`, at most `most` bytes (their number in `got`). It waits at
  // most the time-out for bytes and ends by the read deadline: a TLS record trickled a byte at a
  // time cannot hold it longer, as each waits for its whole record.
  NetResult ReadInto(char* dest, size_t most, size_t& got);
  // The bytes written that the peer took since the last look, by Write or by this (see
  // RequestIntake): a request larger than the link carries in a time-out is still leaving while
  // its answer is awaited.
  int64_t Taken();
  // The reads from now on end by `deadline`; time_point::max(), as opened: each read ends within
  // the time-out. A caller with a deadline of its own sets it before each read.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) { readDeadline_ = deadline; }
  // Closes the connection; Connected() is false afterwards. In a forked child it sends nothing: it
  // lets go of only that process's copies of the descriptor and the TLS state, as a close_notify
  // would end the TLS session of the parent, whose connection it is.
  void Close();

 private:
  CrtSocket() = default;
  NetResult Failure(NetResult result);
  // Waits until the socket is ready for `events`: at most the time-out, never past `deadline`.
  NetResult Await(short events, std::chrono::steady_clock::time_point deadline);
  NetResult ReadPlain(char* dest, size_t most, size_t& got, std::chrono::steady_clock::time_point deadline);
  // One record, and then the records already read ahead, without waiting for more.
  NetResult ReadTls(char* dest, size_t most, size_t& got, std::chrono::steady_clock::time_point deadline);

  struct SslFree {
    void operator()(struct ssl_st* ssl) const noexcept;
    void operator()(struct ssl_ctx_st* ctx) const noexcept;
  };
  UniqueFd fd_;
  std::unique_ptr<struct ssl_ctx_st, SslFree> ctx_;
  std::unique_ptr<struct ssl_st, SslFree> ssl_;
  std::string host_, port_;
  int lastErrno_ = 0;
  int timeoutMs_ = 0;  // of every wait, as opened
  RequestIntake intake_;  // what the peer has taken of the bytes written
  std::chrono::steady_clock::time_point readDeadline_ = std::chrono::steady_clock::time_point::max();
  // Inherited in a forked child: a read or write there would take the parent's replies or mix
  // with its requests, so the child finds the socket closed and opens one of its own.
  ForkStamp madeIn_;
};

}  // namespace rz::ldap
