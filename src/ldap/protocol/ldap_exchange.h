// What the search and write operations need of a connection: requests sent, answers read one
// message at a time, and the outcome of the last answer. The client's message layer provides it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/protocol/ldap_message.h"

namespace rz::ldap {

// One decoded message: its protocolOp tag and, for a message carrying an LDAPResult, what
// follows that result (referrals aside); for any other, the protocolOp's contents.
struct LdapReply {
  uint8_t tag = 0;
  std::string_view payload;
};

class LdapExchange {
 public:
  virtual ~LdapExchange() = default;
  using Clock = std::chrono::steady_clock;

  // The name of the client class, as the misuse errors show it.
  virtual std::string_view ClassName() const = 0;
  // Connects (and binds as configured) when needed; false when that failed.
  virtual bool EnsureConnected(std::string_view context) = 0;
  // Sends one request with the next message id; raises when it cannot be sent.
  virtual void Send(std::string_view protocolOp, std::string_view controls = {}) = 0;
  // The next message answering the last request, decoded into the result state; nothing when
  // none could be read or it was not the expected answer (the result state then says why). The
  // payload stays valid until the next call.
  virtual std::optional<LdapReply> Receive() = 0;
  // Every later wait for a message ends by `deadline` too (Clock::time_point::max() for none).
  virtual void SetDeadline(Clock::time_point deadline) = 0;
  // Closes the connection without a word, the rest of an answer still on its way; the next
  // request reconnects as a lost connection would.
  virtual void Drop() = 0;
  // Reconnections made since the connection was first opened.
  virtual int64_t Reconnections() const = 0;
  virtual int32_t ResultCode() const = 0;
  // A local failure: code -1 and `text`.
  virtual void SetUnknownError(std::string text) = 0;
  virtual const std::string& ResultString() const = 0;
  // The whole result state, and put back: a request made on the side (the end of a paged
  // search) leaves the caller the outcome of the operation it asked for.
  virtual LdapResultState SavedResult() const = 0;
  virtual void RestoreResult(LdapResultState saved) = 0;
  virtual std::vector<std::string>& Referals() = 0;
  // Bytes written to and read from the connection since it was made.
  virtual int64_t BytesSent() const = 0;
  virtual int64_t BytesReceived() const = 0;
  // True over TLS or a sealing security layer.
  virtual bool Encrypted() const = 0;
  // True once a bind succeeded on the current connection.
  virtual bool Bound() const = 0;
  // The identity of the last successful bind; empty when anonymous.
  virtual std::string BoundUser() const = 0;
};

}  // namespace rz::ldap
