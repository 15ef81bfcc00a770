// The LDAP v3 client: one connection (TCP or TLS, optionally inside a SASL security layer), its
// message exchange, connecting, reconnecting, closing and binding.
//
// Operations built on top of it send one request and read the messages of its id until the final
// result: SendPacket(request), then ReceiveResponse() and DecodeResponse() for each message until
// ResponseCode() is a result operation; SendAndReceive() does both for one-message answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/arrival_deadline.h"
#include "common/secret_text.h"
#include "ldap/ldap_search_options.h"
#include "ldap/ldap_settings.h"
#include "ldap/protocol/ldap_message.h"
#include "ldap/sasl/ldap_sasl.h"
#include "ldap/sasl/sasl_digest.h"
#include "ldap/tls_socket.h"

namespace rz::ldap {

class LdapExchange;
class LdapOperations;

enum LdapClientConnect : uint8_t { lccNoDiscovery, lccCldap, lccClosest, lccTlsFirst };
using LdapConnectModes = uint8_t;  // one bit per LdapClientConnect value
constexpr LdapConnectModes ConnectMode(LdapClientConnect mode) { return static_cast<LdapConnectModes>(1u << mode); }
inline constexpr LdapConnectModes kDefaultConnectModes = ConnectMode(lccCldap) | ConnectMode(lccTlsFirst);

enum LdapClientTransmission : uint8_t { lctNone, lctPlain, lctEncrypted };

// Makes a fresh mechanism for each bind (and for each bind again after a reconnection).
using LdapSaslFactory = std::function<std::unique_ptr<LdapSaslMechanism>()>;

class LdapClient {
 public:
  LdapClient();
  // A client whose settings are a copy of `settings`, the password included.
  explicit LdapClient(const LdapClientSettings& settings);
  virtual ~LdapClient();
  LdapClient(const LdapClient&) = delete;
  LdapClient& operator=(const LdapClient&) = delete;

  // The name failure messages give the client by.
  virtual std::string_view ClassName() const { return "TLdapClient"; }

  LdapClientSettings& Settings() { return settings_; }
  const LdapClientSettings& Settings() const { return settings_; }
  // The TLS options of every connection this client opens, and what the last one made of them.
  NetTlsContext& TlsContext() { return tls_; }

  LdapSearchOptions& SearchOptions() { return search_; }

  int Version() const { return version_; }
  void SetVersion(int version) { version_ = version; }

  // Result state of the last operation.
  int ResultCode() const { return state_.resultCode; }
  int ResultError() const { return state_.resultError; }
  const std::string& ResultString() const { return state_.resultString; }
  int ResponseCode() const { return state_.responseCode; }
  const std::string& ResponseDn() const { return state_.responseDn; }
  const std::vector<std::string>& Referals() const { return state_.referals; }
  void ClearReferals() { state_.referals.clear(); }
  std::vector<std::string>& MutableReferals() { return state_.referals; }
  void SetUnknownError(std::string text) { state_.SetUnknownError(std::move(text)); }
  const LdapResultState& ResultState() const { return state_; }
  void RestoreResultState(LdapResultState saved) { state_ = std::move(saved); }

  int32_t Seq() const { return seq_; }
  bool Bound() const { return bound_; }
  LdapClientBound BoundAs() const { return boundAs_; }
  const std::string& BoundUser() const { return boundUser_; }
  void SetBoundUser(std::string user) { boundUser_ = std::move(user); }

  // Called with the client when a request finds the connection closed, instead of reconnecting.
  std::function<void(LdapClient&)> onDisconnect;

  // Connection.
  bool Connect(LdapConnectModes modes = kDefaultConnectModes, int delayMs = 500);
  bool Connected() const;
  // True when the connection is up; else, for a client that was connected or bound, the result of
  // Reconnect (which says why it cannot be done for a client that was never bound). In a forked
  // child the connection made in the parent is as lost (see CrtSocket): the child's first request
  // opens one of its own.
  bool EnsureConnected(std::string_view context);
  LdapClientTransmission Transmission() const;
  // Sends an unbind when connected and drops the connection; false only when that send failed.
  bool Close();
  // Closes the socket without an unbind and keeps what Reconnect needs to open it again.
  void CloseSocket();
  void Reset(bool keepCache);
  // Reconnections attempted since the client was made.
  int64_t Reconnections() const { return reconnections_; }
  // Every wait for a message ends by `deadline` as well (time_point::max() for none).
  void SetOperationDeadline(std::chrono::steady_clock::time_point deadline) { operationDeadline_ = deadline; }
  // Opens the connection again and redoes the last bind. Never re-entered: a connection that
  // drops during the reconnection fails it.
  bool Reconnect(std::string_view context);
  bool DoBind(LdapClientBound kind);

  // Binds. Each returns false at once on a bound connection, connects when needed, and leaves
  // the server's answer in the result state.
  //
  // Simple bind with the settings' user name and password. An anonymous bind (both empty)
  // leaves BoundUser empty; a name without a password, and a password on a connection without
  // TLS (unless allowed by the settings), are refused here.
  bool Bind();
  // SASL bind driven by a mechanism: credentials go back and forth while the server answers
  // "in progress"; on success the mechanism checks the server's last credentials and may hand
  // over a security layer that wraps every later message. `kind` becomes BoundAs.
  bool BindSasl(const LdapSaslFactory& makeMechanism, LdapClientBound kind);
  // SASL digest bind (DIGEST-MD5 or a SHA-2 variant) with the settings' user name and password;
  // an algorithm without a mechanism raises ELdap, an empty password makes it a simple bind.
  bool BindSaslDigest(DigestAlgo algo = DigestAlgo::Md5Sess);
  // SASL GSSAPI bind as the settings' user with their password, or with the current user's
  // tickets when there is none. Over a connection without TLS (or when the server asks for it)
  // every later message is sealed. `authenticatedUser` receives "DOMAIN\user".
  bool BindSaslKerberos(const std::string& authIdentity = {}, std::string* authenticatedUser = nullptr);

  // Message exchange.
  //
  // The bytes to send for one request (protocolOp and controls): the next message id, and the
  // security layer's wrapping when one is active.
  SecretText BuildPacket(std::string_view request);
  // Builds and sends one request; a closed connection goes through OnDisconnect or Reconnect and
  // the request is sent once more. Throws ELdap or ENetSock.
  void SendPacket(std::string_view request);
  // One complete message, or nothing (no connection, wrong first byte, a message over the cap,
  // a failed read, a read out of time).
  std::string ReceiveResponse();
  // Decodes the message at `position` (which moves past it) into the result state; returns its
  // payload. A message with another id than the last request's fails as "Unexpected SEQ=...";
  // nothing, after a ReceiveResponse that ran out of time, as "Timeout: ...". A failure drops the
  // connection: the stream no longer holds the answer to the next request where it starts.
  std::string_view DecodeResponse(std::string_view message, size_t& position);
  // Clears the referrals, sends the request, receives and decodes one message.
  std::string SendAndReceive(std::string_view request);

  // Searches and changes over this client's connection, made on first use.
  LdapOperations& Operations();

 protected:
  // The "host:port" candidates of a connection without a target host; none by default.
  virtual std::vector<std::string> DiscoverCandidates(LdapConnectModes modes, int delayMs);
  // Drops what was cached about the server; Reset without KeepCache calls it.
  virtual void ClearServerCache();

 private:
  void StartMessageDeadline();
  std::chrono::steady_clock::time_point MessageDeadline() const;
  std::string ReadTimeoutText() const;
  void CheckMessageDeadline() const;
  void DropCutMessage(std::string_view why);
  NetResult ReadCounted(char* dest, size_t most, size_t& got);
  NetResult ReadFrameBytes(std::string& out, size_t count);
  void ReceivePacket();
  void ReceiveBytes(char* dest, size_t count);
  void ReceiveAppend(std::string& out, size_t count);
  bool OpenCandidate(const std::string& host, std::string port, bool given, bool discovered, LdapConnectModes modes);
  bool ConnectForBind();
  void WriteOrThrow(std::string_view request);

  LdapClientSettings settings_;
  NetTlsContext tls_;
  std::unique_ptr<CrtSocket> socket_;
  std::unique_ptr<LdapSecurityLayer> layer_;
  LdapResultState state_;
  LdapSearchOptions search_;
  int version_ = 3;
  int32_t seq_ = 0;
  bool bound_ = false;
  bool reconnecting_ = false;
  int64_t reconnections_ = 0;
  LdapClientBound boundAs_ = lcbNone;
  std::string boundUser_;
  DigestAlgo lastDigestAlgo_ = DigestAlgo::Md5Sess;  // what DoBind binds with again
  std::string lastAuthIdentity_;
  std::string buffer_;  // bytes [bufferAt_, bufferEnd_) are received and not yet consumed
  size_t bufferAt_ = 0;
  size_t bufferEnd_ = 0;
  std::optional<ArrivalDeadline> messageDeadline_;  // of the message being read
  std::string receiveTimeout_;  // why the last ReceiveResponse ran out of time; empty when it did not
  std::chrono::steady_clock::time_point operationDeadline_ = std::chrono::steady_clock::time_point::max();
  std::unique_ptr<LdapExchange> exchange_;
  std::unique_ptr<LdapOperations> operations_;
};

}  // namespace rz::ldap
